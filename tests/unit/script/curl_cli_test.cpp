/* HTTP client operations against a small HTTP server on loopback. */
#include <gtest/gtest.h>
#include <re.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "script/curl_cli.h"
#include "cxx/json.h"
#include "fixtures/loopback_server.h"

namespace
{

struct http_request {
	std::string method, path, authorization, body;
};

/* Reads one request: the head up to the blank line, then the body. */
http_request read_request(int fd, int stop_fd)
{
	std::string data;
	char buf[4096];
	size_t head_end;
	while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
		struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
		if (poll(p, 2, -1) < 0 || p[1].revents)
			return {};
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			return {};
		data.append(buf, static_cast<size_t>(n));
	}
	http_request req;
	std::istringstream head(data.substr(0, head_end));
	std::string line;
	std::getline(head, line);
	std::istringstream first(line);
	first >> req.method >> req.path;
	size_t length = 0;
	while (std::getline(head, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		auto colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		std::string name = line.substr(0, colon);
		std::string value = line.substr(colon + 1);
		value.erase(0, value.find_first_not_of(' '));
		for (auto &ch : name)
			ch = static_cast<char>(std::tolower(ch));
		if (name == "content-length")
			length = std::stoul(value);
		if (name == "authorization")
			req.authorization = value;
	}
	req.body = data.substr(head_end + 4);
	while (req.body.size() < length) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		req.body.append(buf, static_cast<size_t>(n));
	}
	return req;
}

std::string response(const char *status, const std::string &headers,
		     const std::string &body, bool head)
{
	std::string r = std::string("HTTP/1.1 ") + status + "\r\n" + headers +
			"Connection: close\r\n\r\n";
	if (!head)
		r += body;
	return r;
}

std::string with_length(const std::string &body)
{
	return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

/* Bytes of the long body, more than loopback buffers hold, and how many
 * the server managed to send of it on its last try. */
constexpr size_t LONG_BODY = 128u << 20;
std::atomic<size_t> long_sent{0};

/* A long body, in pieces until the client stops taking them, with or
 * without its length announced. */
void send_long(int fd, bool announce)
{
	std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
	if (announce)
		head += "Content-Length: " + std::to_string(LONG_BODY) +
			"\r\n";
	testsrv::write_all(fd, head + "\r\n");
	const std::string piece(64 << 10, 'x');
	size_t sent = 0;
	while (sent < LONG_BODY) {
		ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
		if (n <= 0)
			break;
		sent += static_cast<size_t>(n);
	}
	long_sent = sent;
}

/* Requests the redirect loop has had. It ends after LOOP_END of them with
 * a 200, so that a client without a cap ends as well, and is seen to. */
std::atomic<int> loop_hits{0};
constexpr int LOOP_END = 100;

std::string found(const std::string &location, bool head)
{
	return response("302 Found",
			"Location: " + location + "\r\nContent-Length: 0\r\n",
			"", head);
}

/* The routes the tests use. */
void serve(int fd, int stop_fd)
{
	http_request req = read_request(fd, stop_fd);
	const bool head = req.method == "HEAD";
	const std::string &p = req.path;
	std::string out;
	if (p.rfind("/chain/", 0) == 0) {
		/* /chain/<n>: n redirects, then hello. */
		int n = std::atoi(p.c_str() + 7);
		out = n > 0 ? found("/chain/" + std::to_string(n - 1), head)
			    : response("200 OK", with_length("hello"), "hello",
				       head);
	} else if (p == "/loop") {
		out = ++loop_hits < LOOP_END
			      ? found("/loop", head)
			      : response("200 OK", with_length("out"), "out",
					 head);
	} else if (p == "/empty")
		out = response("200 OK", with_length(""), "", head);
	else if (p == "/hello")
		out = response("200 OK", with_length("hello"), "hello", head);
	else if (p == "/redirect")
		out = response("302 Found",
			       "Location: /hello\r\nContent-Length: 0\r\n", "",
			       head);
	else if (p == "/to-file")
		out = response("302 Found",
			       "Location: file:///etc/hostname\r\n"
			       "Content-Length: 0\r\n",
			       "", head);
	else if (p == "/page")
		out = response("200 OK",
			       "Content-Type: text/html\r\n"
			       "Content-Length: 1234\r\n",
			       std::string(1234, 'x'), head);
	else if (p == "/nolength")
		out = response("200 OK", "Content-Type: text/plain\r\n", "",
			       head);
	else if (p == "/notype")
		out = response("200 OK", with_length("12345"), "12345", head);
	else if (p == "/quoted")
		out = response("200 OK",
			       "Content-Type: text/plain; x=\"a\\b\"\r\n"
			       "Content-Length: 3\r\n",
			       "abc", head);
	else if (p == "/auth")
		out = response("200 OK", "",
			       req.authorization.empty() ? "none"
							 : req.authorization,
			       head);
	else if (p == "/echo")
		out = response("200 OK", with_length(req.body), req.body,
			       head);
	else if (p == "/error")
		out = response("500 Internal Server Error",
			       with_length("broken"), "broken", head);
	else if (p == "/long" || p == "/long-announced") {
		send_long(fd, p == "/long-announced");
		return;
	} else if (p == "/hang") {
		struct pollfd pfd = {stop_fd, POLLIN, 0};
		poll(&pfd, 1, -1);
		return;
	} else
		out = response("404 Not Found", with_length("no such page"),
			       "no such page", head);
	testsrv::write_all(fd, out);
}

class CurlCliTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { ASSERT_EQ(curl_cli_init(), 0); }
	static void TearDownTestSuite() { curl_cli_close(); }
	void SetUp() override { curl_cli_configure(nullptr); }
	void TearDown() override { curl_cli_configure(nullptr); }

	std::string url(const char *path) const
	{
		return "http://127.0.0.1:" + std::to_string(srv.port()) + path;
	}

	/* curl_cli_configure() with a JSON text. */
	static void configure(const char *json)
	{
		struct odict *o = nullptr;
		ASSERT_EQ(cxx::json_decode_object(&o, json), 0);
		curl_cli_configure(o);
		mem_deref(o);
	}

	testsrv::server srv{serve};
};

/* The answer of a call that hands out a malloc'd text. */
std::string take(char *text)
{
	std::string s = text ? text : "<none>";
	std::free(text);
	return s;
}

TEST_F(CurlCliTest, Get)
{
	static const struct {
		const char *path;
		int result;
		const char *answer;
	} cases[] = {
		{"/empty", 0, ""},	   {"/hello", 0, "hello"},
		{"/redirect", 0, "hello"}, {"/missing", 1, "<none>"},
		{"/error", 1, "<none>"},   {"/to-file", 1, "<none>"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		char *answer = nullptr;
		EXPECT_EQ(curl_get(url(c.path).c_str(), &answer), c.result);
		EXPECT_EQ(take(answer), c.answer);
	}
}

TEST_F(CurlCliTest, Post)
{
	static const struct {
		const char *path;
		int result;
		const char *answer;
	} cases[] = {
		{"/echo", 0, "a=1&b=two"},
		{"/redirect", 0, "hello"},
		{"/missing", 404, "<none>"},
		{"/error", 500, "<none>"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		char *answer = nullptr;
		EXPECT_EQ(curl_post(url(c.path).c_str(), "a=1&b=two", &answer,
				    nullptr, nullptr),
			  c.result);
		EXPECT_EQ(take(answer), c.answer);
	}
}

TEST_F(CurlCliTest, PostCredentials)
{
	static const struct {
		const char *config;
		const char *user, *password;
		const char *sent;
	} cases[] = {
		{"{}", nullptr, nullptr, "none"},
		{"{}", "alice", "secret", "Basic YWxpY2U6c2VjcmV0"},
		{"{\"http_default_user\":\"bob\","
		 "\"http_default_password\":\"hunter2\"}",
		 nullptr, nullptr, "Basic Ym9iOmh1bnRlcjI="},
		/* Either one missing: the defaults instead. */
		{"{\"http_default_user\":\"bob\","
		 "\"http_default_password\":\"hunter2\"}",
		 "alice", nullptr, "Basic Ym9iOmh1bnRlcjI="},
		{"{\"http_default_user\":\"bob\","
		 "\"http_default_password\":\"hunter2\"}",
		 "alice", "secret", "Basic YWxpY2U6c2VjcmV0"},
		{"{}", nullptr, "secret", "none"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config);
		configure(c.config);
		char *answer = nullptr;
		EXPECT_EQ(curl_post(url("/auth").c_str(), "", &answer, c.user,
				    c.password),
			  0);
		EXPECT_EQ(take(answer), c.sent);
	}
}

TEST_F(CurlCliTest, Head)
{
	static const struct {
		const char *path;
		const char *json;
	} cases[] = {
		{"/page",
		 "{\"Content-Type\":\"text/html\",\"Content-Length\":1234}"},
		{"/nolength",
		 "{\"Content-Type\":\"text/plain\",\"Content-Length\":-1}"},
		{"/notype", "{\"Content-Type\":\"\",\"Content-Length\":5}"},
		{"/quoted",
		 "{\"Content-Type\":\"text/plain; x=\\\"a\\\\b\\\"\","
		 "\"Content-Length\":3}"},
		/* The status is not looked at. */
		{"/missing", "{\"Content-Type\":\"\",\"Content-Length\":12}"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		for (const char *config : {"{}", "{\"http_body_max\":10}"}) {
			/* No body comes: the length is told, however long. */
			SCOPED_TRACE(config);
			configure(config);
			char buffer[512] = "untouched";
			EXPECT_EQ(curl_get_head(url(c.path).c_str(), buffer),
				  0);
			EXPECT_STREQ(buffer, c.json);
		}
	}
}

class DownloadTest : public CurlCliTest
{
protected:
	void SetUp() override
	{
		CurlCliTest::SetUp();
		char tmpl[] = "/tmp/curl_cli_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		EXPECT_EQ(std::system(cmd.c_str()), 0);
		CurlCliTest::TearDown();
	}
	static std::string slurp(const std::string &path)
	{
		std::ifstream f(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(f), {}};
	}
	std::string dir;
};

TEST_F(DownloadTest, Download)
{
	static const struct {
		const char *path;
		int result;
		const char *content; /* what the file holds afterwards */
	} cases[] = {
		{"/hello", 0, "hello"},
		{"/redirect", 0, "hello"},
		{"/missing", 1, "no such page"}, /* the error body stays */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		std::string file = dir + "/out.bin";
		EXPECT_EQ(
			curl_download_file(url(c.path).c_str(), file.c_str()),
			c.result);
		EXPECT_EQ(slurp(file), c.content);
	}
}

TEST_F(DownloadTest, MissingDirectoryCreatesNothing)
{
	std::string file = dir + "/absent/out.bin";
	EXPECT_EQ(curl_download_file(url("/hello").c_str(), file.c_str()), -1);
	struct stat st;
	EXPECT_NE(stat((dir + "/absent").c_str(), &st), 0);
}

TEST_F(DownloadTest, UnreachableServer)
{
	std::string base =
		"http://127.0.0.1:" + std::to_string(testsrv::dead_port());
	std::string u = base + "/hello";
	char *answer = nullptr;
	EXPECT_EQ(curl_get(u.c_str(), &answer), 1);
	EXPECT_EQ(curl_post(u.c_str(), "x", &answer, nullptr, nullptr), 1);
	EXPECT_EQ(answer, nullptr);
	char buffer[512] = "untouched";
	EXPECT_EQ(curl_get_head(u.c_str(), buffer), 1);
	EXPECT_STREQ(buffer, "untouched");
	EXPECT_EQ(curl_download_file(u.c_str(), (dir + "/f").c_str()), 1);
}

/* A body over the limit fails the request without being read to its end:
 * the client stops taking it, so the server cannot send all of it. */
TEST_F(DownloadTest, BodyOverTheLimitIsNotRead)
{
	configure("{\"http_body_max\":65536,\"http_download_max\":65536}");
	const std::string file = dir + "/out.bin";
	for (const char *path : {"/long", "/long-announced"}) {
		SCOPED_TRACE(path);
		const std::string u = url(path);
		for (int op = 0; op < 3; ++op) {
			SCOPED_TRACE(op);
			long_sent = LONG_BODY;
			char *answer = nullptr;
			if (op == 0)
				EXPECT_EQ(curl_get(u.c_str(), &answer), 1);
			else if (op == 1)
				EXPECT_EQ(
					curl_post(u.c_str(), "x", &answer,
						  nullptr, nullptr),
					200); /* the status of a failed body */
			else
				EXPECT_EQ(curl_download_file(u.c_str(),
							     file.c_str()),
					  1);
			EXPECT_EQ(answer, nullptr);
			std::free(answer);
			/* One connection at a time: this one is served once
			 * the long body's sender has given up. */
			EXPECT_EQ(curl_download_file(url("/hello").c_str(),
						     (dir + "/h").c_str()),
				  0);
			EXPECT_LT(long_sent.load(), LONG_BODY);
			if (op == 2) {
				EXPECT_LE(slurp(file).size(), 65536u);
			}
		}
	}
}

/* The limit itself is allowed, one byte more is not. */
TEST_F(DownloadTest, BodyLimitBoundary)
{
	static const struct {
		const char *config;
		int get, post, download;
	} cases[] = {
		{"{\"http_body_max\":5,\"http_download_max\":5}", 0, 0, 0},
		{"{\"http_body_max\":4,\"http_download_max\":5}", 1, 200, 0},
		{"{\"http_body_max\":5,\"http_download_max\":4}", 0, 0, 1},
		/* Not a positive number: the defaults. */
		{"{\"http_body_max\":0,\"http_download_max\":-5}", 0, 0, 0},
	};
	const std::string hello = url("/hello"), file = dir + "/out.bin";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config);
		configure(c.config);
		char *answer = nullptr;
		EXPECT_EQ(curl_get(hello.c_str(), &answer), c.get);
		EXPECT_EQ(take(answer), c.get ? "<none>" : "hello");
		answer = nullptr;
		EXPECT_EQ(curl_post(hello.c_str(), "x", &answer, nullptr,
				    nullptr),
			  c.post);
		EXPECT_EQ(take(answer), c.post ? "<none>" : "hello");
		EXPECT_EQ(curl_download_file(hello.c_str(), file.c_str()),
			  c.download);
	}
}

/* Every operation follows curl_max_redirects redirects and fails on the
 * next one; an endless loop costs the server that many requests and one. */
TEST_F(DownloadTest, RedirectsAreCapped)
{
	static const struct {
		const char *config;
		int cap;
	} cases[] = {
		{"{}", 10},
		{"{\"curl_max_redirects\":3}", 3},
		{"{\"curl_max_redirects\":0}", 0},
		/* Not a number from 0 to 100: the default. */
		{"{\"curl_max_redirects\":-1}", 10},
		{"{\"curl_max_redirects\":101}", 10},
	};
	const std::string file = dir + "/out.bin";
	/* The operations and their result past the cap (curl_post: the
	 * status of the last answer, as for any transfer that failed). */
	const struct {
		const char *name;
		int failed;
	} ops[] = {{"get", 1}, {"post", 302}, {"head", 1}, {"download", 1}};
	auto run = [&](int op, const std::string &u) {
		char *answer = nullptr;
		char buffer[512];
		int r = 0;
		switch (op) {
		case 0:
			r = curl_get(u.c_str(), &answer);
			break;
		case 1:
			r = curl_post(u.c_str(), "x", &answer, nullptr,
				      nullptr);
			break;
		case 2:
			r = curl_get_head(u.c_str(), buffer);
			break;
		default:
			r = curl_download_file(u.c_str(), file.c_str());
		}
		std::free(answer);
		return r;
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config);
		configure(c.config);
		const std::string within =
			url(("/chain/" + std::to_string(c.cap)).c_str());
		const std::string past =
			url(("/chain/" + std::to_string(c.cap + 1)).c_str());
		for (int op = 0; op < 4; ++op) {
			SCOPED_TRACE(ops[op].name);
			EXPECT_EQ(run(op, within), 0);
			EXPECT_EQ(run(op, past), ops[op].failed);
			loop_hits = 0;
			EXPECT_EQ(run(op, url("/loop")), ops[op].failed);
			EXPECT_EQ(loop_hits.load(), c.cap + 1);
		}
	}
}

TEST_F(CurlCliTest, SilentServerHitsTheTimeLimit)
{
	configure("{\"http_timeout\":1}");
	auto start = std::chrono::steady_clock::now();
	char *answer = nullptr;
	EXPECT_EQ(curl_get(url("/hang").c_str(), &answer), 1);
	EXPECT_EQ(answer, nullptr);
	double took = std::chrono::duration<double>(
			      std::chrono::steady_clock::now() - start)
			      .count();
	EXPECT_GE(took, 0.9);
	EXPECT_LT(took, 5.0);
}

TEST_F(CurlCliTest, NoTimeLimitIsRefused)
{
	/* 0 would mean "wait for ever" to libcurl: the default stays. */
	configure("{\"http_timeout\":0}");
	char *answer = nullptr;
	EXPECT_EQ(curl_get(url("/hello").c_str(), &answer), 0);
	EXPECT_EQ(take(answer), "hello");
}

} /* namespace */
