#include <gtest/gtest.h>
#include <re.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "core/api_parse.h"
#include "cxx/json.h"

TEST(ApiParse, ScriptPaths)
{
	const std::string long_ok = "/" + std::string(API_MAX_PATH - 1, 'a');
	const struct {
		std::string target;
		uint16_t status;
		const char *path;
	} cases[] = {
		{"", 0, "/index"},
		{"/", 0, "/index"},
		{"/call/incoming", 0, "/call/incoming"},
		{"/a.b/c-d_e", 0, "/a.b/c-d_e"},
		{"_x", 400, nullptr},
		{".bak/old", 400, nullptr},
		{"*", 400, nullptr},
		{"/a/../b", 404, nullptr},
		{"/..", 404, nullptr},
		{"/./a", 404, nullptr},
		{"//a", 404, nullptr},
		{"/a/", 404, nullptr},
		{"/a b", 404, nullptr},
		{"/a\\b", 404, nullptr},
		{long_ok, 0, long_ok.c_str()},
		{long_ok + "a", 414, nullptr},
	};
	for (const auto &c : cases) {
		std::string out;
		EXPECT_EQ(c.status, api_script_path(out, c.target))
			<< c.target;
		if (c.path) {
			EXPECT_EQ(c.path, out) << c.target;
		}
	}
}

TEST(ApiParse, BodyLengths)
{
	const struct {
		const char *value;
		uint16_t status;
		size_t len;
	} cases[] = {
		{"0", 0, 0},
		{" 12 ", 0, 12},
		{"262144", 0, 262144},
		{"262145", 413, 0},
		{"4294967297", 413, 0},
		{"99999999999999999999999", 413, 0},
		{"-1", 400, 0},
		{"0x10", 400, 0},
		{"", 400, 0},
		{"1 2", 400, 0},
	};
	for (const auto &c : cases) {
		struct pl pl;
		pl_set_str(&pl, c.value);
		size_t len = 99;
		EXPECT_EQ(c.status, api_body_length(&len, &pl)) << c.value;
		EXPECT_EQ(c.len, len) << c.value;
	}
	size_t len = 99;
	EXPECT_EQ(0, api_body_length(&len, nullptr));
	EXPECT_EQ(0u, len);
}

TEST(ApiParse, Hosts)
{
	struct api_hosts hosts;
	struct sa sa;
	ASSERT_EQ(0, sa_set_str(&sa, "127.0.0.1", 5001));
	ASSERT_EQ(0,
		  api_hosts_set(&hosts, &sa,
				{"Api.Example", "ops.example:8080", "a:b"}));
	for (const char *ok :
	     {"127.0.0.1:5001", "localhost:5001", "LocalHost:5001",
	      "api.example", "api.example:1", "ops.example:8080"})
		EXPECT_TRUE(api_host_allowed(&hosts, ok)) << ok;
	for (const char *bad :
	     {"127.0.0.1", "127.0.0.1:5002", "localhost", "ops.example",
	      "evil.example:5001", "", ":5001", "127.0.0.1:5001x", "a:b",
	      "api.example:0", "api.example:65536"})
		EXPECT_FALSE(api_host_allowed(&hosts, bad)) << bad;

	ASSERT_EQ(0, sa_set_str(&sa, "::1", 5001));
	ASSERT_EQ(0, api_hosts_set(&hosts, &sa, {}));
	EXPECT_TRUE(api_host_allowed(&hosts, "[::1]:5001"));
	EXPECT_TRUE(api_host_allowed(&hosts, "localhost:5001"));
	EXPECT_FALSE(api_host_allowed(&hosts, "::1:5001"));
}

TEST(ApiParse, CommandNumbers)
{
	const struct {
		const char *json;
		int err;
		int code;
	} cases[] = {
		{R"({"script":6,"channel_id":7})", 0, 6},
		{R"({"script":6,"channel_id":1e30})", ERANGE, 0},
		{R"({"script":6,"channel_id":-2147483649})", ERANGE, 0},
		{R"({"script":6,"channel_id":"7"})", EINVAL, 0},
		{R"({"script":6,"channel_id":2.5})", EINVAL, 0},
		{R"({"script":1,"timeout":1e19})", ERANGE, 0},
		{R"({"script":2,"register":true})", 0, 2},
		{R"({"script":2,"register":false,"channel_id":9})", 0, 2},
		{R"({"script":2,"register":"1"})", EINVAL, 0},
		{R"({"script":"1"})", 0, 0},
		{R"({"script":1e30})", 0, 0},
		{R"({"script":4,"delay":"5"})", EINVAL, 0},
	};
	for (const auto &c : cases) {
		struct odict *o = nullptr;
		ASSERT_EQ(0, cxx::json_decode_object(&o, c.json)) << c.json;
		struct api_cmd cmd;
		EXPECT_EQ(c.err, api_cmd_decode(&cmd, o)) << c.json;
		if (!c.err) {
			EXPECT_EQ(c.code, cmd.code) << c.json;
		}
		mem_deref(o);
	}

	const struct {
		const char *json;
		bool has;
		int delay;
	} delays[] = {
		{R"({"script":4})", false, 0},
		{R"({"script":4,"delay":0})", true, 1},
		{R"({"script":4,"delay":1e19})", true, 3600},
		{R"({"script":4,"delay":-1e19})", true, 1},
		{R"({"script":4,"delay":100000})", true, 3600},
		{R"({"script":4,"delay":30})", true, 30},
	};
	for (const auto &d : delays) {
		struct odict *o = nullptr;
		ASSERT_EQ(0, cxx::json_decode_object(&o, d.json));
		struct api_cmd cmd;
		EXPECT_EQ(0, api_cmd_decode(&cmd, o)) << d.json;
		EXPECT_EQ(d.has, cmd.has_delay) << d.json;
		if (d.has) {
			EXPECT_EQ(d.delay, cmd.delay) << d.json;
		}
		mem_deref(o);
	}

	const struct {
		const char *json;
		int retry;
	} retries[] = {
		{"{}", 0},
		{R"({"retry":5})", 5},
		{R"({"retry":-5})", 0},
		{R"({"retry":1e19})", 2147483},
		{R"({"retry":"5"})", 0},
	};
	for (const auto &r : retries) {
		struct odict *o = nullptr;
		ASSERT_EQ(0, cxx::json_decode_object(&o, r.json));
		EXPECT_EQ(r.retry, api_retry_decode(o)) << r.json;
		mem_deref(o);
	}
}

TEST(ApiParse, ContentTypes)
{
	const struct {
		const char *path;
		const char *type;
	} cases[] = {
		{"/phone.html", "text/html; charset=utf-8"},
		{"/a/b.JS", "text/javascript; charset=utf-8"},
		{"/s.css", "text/css; charset=utf-8"},
		{"/i.png", "image/png"},
		{"/i.svg", "image/svg+xml"},
		{"/d.json", "application/json"},
		{"/t.wav", "audio/wav"},
		{"/x.htmlx", "application/octet-stream"},
		{"/a.d/noext", "application/octet-stream"},
		{"/trail.", "application/octet-stream"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(c.type, api_content_type(c.path)) << c.path;
}

/* Static files: regular files inside the root only, links that stay in it
 * followed, everything else a script's path (ENOENT). */
TEST(ApiParse, StaticFiles)
{
	char tmpl[] = "/tmp/api_static_XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	const std::string top(tmpl);
	const std::string www = top + "/www";
	ASSERT_EQ(0, mkdir(www.c_str(), 0700));
	ASSERT_EQ(0, mkdir((www + "/sub").c_str(), 0700));
	auto put = [](const std::string &name, const std::string &text) {
		FILE *f = fopen(name.c_str(), "w");
		ASSERT_NE(nullptr, f);
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
	};
	put(www + "/page.html", "<p>hi</p>");
	put(www + "/sub/empty.js", "");
	put(top + "/secret.txt", "secret");
	ASSERT_EQ(0, symlink("page.html", (www + "/inside.html").c_str()));
	ASSERT_EQ(0, symlink("../secret.txt", (www + "/out.txt").c_str()));
	ASSERT_EQ(0, symlink(top.c_str(), (www + "/up").c_str()));
	ASSERT_EQ(0, mkfifo((www + "/fifo").c_str(), 0600));

	const struct {
		const char *path;
		int err;
		const char *body;
	} cases[] = {
		{"/page.html", 0, "<p>hi</p>"},
		{"/sub/empty.js", 0, ""},
		{"/inside.html", 0, "<p>hi</p>"},
		{"/sub", ENOENT, nullptr},
		{"/missing.html", ENOENT, nullptr},
		{"/out.txt", ENOENT, nullptr},
		{"/up/secret.txt", ENOENT, nullptr},
		{"/fifo", ENOENT, nullptr},
		{"/../secret.txt", ENOENT, nullptr},
		{"page.html", ENOENT, nullptr},
	};
	for (const auto &c : cases) {
		std::string body;
		EXPECT_EQ(c.err, api_static_read(body, www.c_str(), c.path))
			<< c.path;
		if (c.body) {
			EXPECT_EQ(c.body, body) << c.path;
		}
	}
	std::string body;
	EXPECT_EQ(ENOENT, api_static_read(body, (top + "/none").c_str(),
					  "/page.html"));
	const std::string cleanup = "rm -rf '" + top + "'";
	EXPECT_EQ(0, system(cleanup.c_str()));
}
