/*
 * The control API's reading of outside input. The first byte picks what the
 * rest is: a request target mapped to a script path, a script's command
 * answer (JSON), a Host header value or a Content-Length value. A mapped
 * path stays under lua/, a command's numbers stay in their ranges, and a
 * body length that passes is within the limit.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include "core/api_parse.h"
#include "cxx/json.h"

static void check_path(std::string_view in)
{
	std::string path;
	uint16_t st = api_script_path(path, in);
	if (st) {
		if (st != 400 && st != 404 && st != 414)
			abort();
		return;
	}
	if (path.empty() || path[0] != '/' || path.size() > API_MAX_PATH)
		abort();
	if (path.find("/../") != std::string::npos ||
	    path.find("/./") != std::string::npos ||
	    path.find("//") != std::string::npos || path.ends_with("/..") ||
	    path.ends_with("/.") || path.ends_with("/") ||
	    path.find('\0') != std::string::npos)
		abort();
}

static void check_command(std::string_view in)
{
	struct odict *o = nullptr;
	if (cxx::json_decode_object(&o, in.data(), in.size()))
		return;
	struct api_cmd cmd;
	int err = api_cmd_decode(&cmd, o);
	if (!err) {
		if (cmd.code < 0 || cmd.code > 6)
			abort();
		if (cmd.has_delay && (cmd.delay < 1 || cmd.delay > 3600))
			abort();
	} else if (err != EINVAL && err != ERANGE) {
		abort();
	}
	int retry = api_retry_decode(o);
	if (retry < 0 || retry > 2147483)
		abort();
	(void)cxx::odict_int(o, "x", 0);
	mem_deref(o);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	std::string_view in(reinterpret_cast<const char *>(data) + 1,
			    size - 1);
	switch (data[0] & 3) {
	case 0:
		check_path(in);
		break;
	case 1:
		check_command(in);
		break;
	case 2: {
		static struct api_hosts hosts;
		static bool init = [] {
			struct sa sa;
			(void)sa_set_str(&sa, "127.0.0.1", 5001);
			return api_hosts_set(&hosts, &sa,
					     {"api.example", "[::1]:80",
					      "ops.example:8080"}) == 0;
		}();
		if (!init)
			abort();
		(void)api_host_allowed(&hosts, in);
		break;
	}
	default: {
		struct pl pl = {in.data(), in.size()};
		size_t len = 0;
		uint16_t st = api_body_length(&len, &pl);
		if ((!st && len > API_MAX_BODY) ||
		    (st && st != 400 && st != 413))
			abort();
		break;
	}
	}
	return 0;
}
