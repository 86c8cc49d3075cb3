/*
 * The control API's own reading of outside input: the request target that
 * names a script, the Host and Content-Length headers checked before any
 * script runs, the numbers of a script's command answer, and the static
 * files it serves. Pure functions of their arguments (but for the file
 * read), so that they can be tested and fuzzed alone.
 */
#pragma once

#include <re.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* Largest request body the control API takes; larger gets 413. */
constexpr size_t API_MAX_BODY = 256 * 1024;

/* Longest script path: "lua" + path + ".lua" fits the runner's 511 bytes. */
constexpr size_t API_MAX_PATH = 511 - 3 - 4;

/*
 * Map a request target (as sent, without its query) to a script path: ""
 * and "/" become "/index". Only an origin-form path ("/" then segments of
 * printable bytes, none empty, "." or "..") names lua/<path>.lua. Returns 0,
 * or the HTTP status of the refusal: 400 for a target that is no absolute
 * path, 404 for a path that names no script, 414 for one over API_MAX_PATH.
 */
uint16_t api_script_path(std::string &out, std::string_view target);

/*
 * A request's Content-Length value (nullptr when it has none) against
 * API_MAX_BODY: 0 and *lenp when acceptable, 400 for a value that is no
 * decimal length, 413 for a body over the limit.
 */
uint16_t api_body_length(size_t *lenp, const struct pl *clen);

/*
 * Whether a request's body can be taken: 0, or the status of its refusal
 * (400 or 413 as above, 411 for a transfer coding, which is not decoded).
 */
uint16_t api_body_check(const struct http_msg *msg);

/*
 * Names under which the control API may be addressed: a page loaded from
 * any other name (a DNS-rebound one) must not reach its scripts.
 */
struct api_hosts {
	struct entry {
		std::string host; /* lower case; IPv6 without brackets */
		uint16_t port;	  /* 0: any port, or none given */
	};
	std::vector<entry> list;
};

/*
 * Fill hosts from the listen address (and "localhost" when it is a
 * loopback address) plus the configured names ("host" or "host:port").
 * ENOMEM, else 0; entries that do not decode are left out.
 */
int api_hosts_set(struct api_hosts *hosts, const struct sa *laddr,
		  const std::vector<std::string> &names);

/* Whether a Host header value (RFC 9110, 7.2) names the control API. */
bool api_host_allowed(const struct api_hosts *hosts, std::string_view value);

/*
 * A request's Host against hosts: 0, 400 for none (HTTP/1.1 requires one),
 * several or a malformed one, 403 for a name that is not the API's. An
 * HTTP/1.0 request may have none: browsers always send one.
 */
uint16_t api_host_check(const struct api_hosts *hosts,
			const struct http_msg *msg);

/* A command of a script's answer, its numbers checked. */
struct api_cmd {
	int code;	/* HTTP_ACTION; 0 for none or unknown */
	int channel_id; /* 1, 2, 6 */
	bool has_channel;
	int timeout;	/* 1: seconds, default 32 */
	bool reg;	/* 2 */
	bool has_delay; /* 4 */
	int delay;	/* 4: seconds, 1 ... 3600 */
};

/*
 * Read the command and its numbers from a script's answer. Numbers must be
 * JSON numbers holding an integer in range; "delay" is clamped to
 * 1 ... 3600 instead. 0, EINVAL for a member that is no integer, ERANGE
 * for one out of range. A "script" that is no known code is no command.
 */
int api_cmd_decode(struct api_cmd *cmd, const struct odict *dict);

/*
 * A "/worker/run" answer's "retry" in seconds: 0 when absent, negative
 * or no integer (the worker ends), at most the longest timer of 2147483 s.
 */
int api_retry_decode(const struct odict *dict);

/*
 * Content type of a static file by its name's extension (case-blind):
 * html, js, css, png, svg, json, wav and a few more; anything else is
 * "application/octet-stream".
 */
const char *api_content_type(std::string_view path);

/*
 * Largest static file the control API serves; the file is read whole on
 * the API thread.
 */
constexpr size_t API_MAX_FILE = 16 * 1024 * 1024;

/*
 * Read the static file www/<path> for a GET of path (a target already
 * checked by api_script_path: no empty, "." or ".." segment). Only a
 * regular file whose real path lies inside root's real path is read, so
 * that a symbolic link cannot lead out of root. 0 with body filled,
 * ENOENT when path names no such file (the request is a script's then),
 * EFBIG for a file over API_MAX_FILE, or another errno of the read.
 */
int api_static_read(std::string &body, const char *root,
		    std::string_view path);
