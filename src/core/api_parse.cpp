/* The control API's reading of request targets, headers and commands. */
#include <re.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "core/api_parse.h"
#include "cxx/json.h"

static std::string_view trim_blanks(std::string_view v)
{
	while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
		v.remove_prefix(1);
	while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
		v.remove_suffix(1);
	return v;
}

uint16_t api_script_path(std::string &out, std::string_view target)
{
	if (target.empty() || target == "/")
		target = "/index";
	if (target[0] != '/')
		return 400;
	if (target.size() > API_MAX_PATH)
		return 414;
	size_t pos = 1;
	while (pos <= target.size()) {
		size_t next = target.find('/', pos);
		if (next == std::string_view::npos)
			next = target.size();
		std::string_view seg = target.substr(pos, next - pos);
		if (seg.empty() || seg == "." || seg == "..")
			return 404;
		for (char ch : seg) {
			auto c = static_cast<unsigned char>(ch);
			/* Control bytes, blanks and a backslash name no file
			 * an operator would write. */
			if (c <= ' ' || c == 0x7f || c == '\\')
				return 404;
		}
		pos = next + 1;
	}
	try {
		out.assign(target);
	} catch (const std::bad_alloc &) {
		return 500;
	}
	return 0;
}

uint16_t api_body_length(size_t *lenp, const struct pl *clen)
{
	if (!lenp)
		return 400;
	*lenp = 0;
	if (!clen)
		return 0;
	std::string_view v = trim_blanks(std::string_view(clen->p, clen->l));
	if (v.empty())
		return 400;
	size_t len = 0;
	for (char c : v) {
		if (c < '0' || c > '9')
			return 400;
		if (len > API_MAX_BODY)
			continue; /* too long already: no overflow */
		len = len * 10 + static_cast<size_t>(c - '0');
	}
	if (len > API_MAX_BODY)
		return 413;
	*lenp = len;
	return 0;
}

uint16_t api_body_check(const struct http_msg *msg)
{
	if (!msg)
		return 400;
	if (http_msg_hdr(msg, HTTP_HDR_TRANSFER_ENCODING))
		return 411;
	if (http_msg_hdr_count(msg, HTTP_HDR_CONTENT_LENGTH) > 1)
		return 400;
	const struct http_hdr *h = http_msg_hdr(msg, HTTP_HDR_CONTENT_LENGTH);
	size_t len;
	return api_body_length(&len, h ? &h->val : nullptr);
}

/* Split "host", "host:port", "[v6]" or "[v6]:port"; false if malformed. */
static bool host_split(std::string_view v, std::string_view &host,
		       uint16_t &port)
{
	port = 0;
	std::string_view rest;
	if (!v.empty() && v[0] == '[') {
		size_t close = v.find(']');
		if (close == std::string_view::npos || close < 2)
			return false;
		host = v.substr(1, close - 1);
		rest = v.substr(close + 1);
	} else {
		size_t colon = v.find(':');
		host = v.substr(0, colon);
		rest = colon == std::string_view::npos ? std::string_view{}
						       : v.substr(colon);
	}
	if (host.empty())
		return false;
	for (char c : host) {
		auto u = static_cast<unsigned char>(c);
		if (u <= ' ' || u >= 0x7f || c == '/' || c == '@' ||
		    c == '[' || c == ']')
			return false;
	}
	if (rest.empty())
		return true;
	if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
		return false;
	unsigned n = 0;
	for (char c : rest.substr(1)) {
		if (c < '0' || c > '9')
			return false;
		n = n * 10 + static_cast<unsigned>(c - '0');
	}
	if (n == 0 || n > 65535)
		return false;
	port = static_cast<uint16_t>(n);
	return true;
}

static bool host_eq(std::string_view a, std::string_view b)
{
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       return std::tolower(static_cast<unsigned char>(x)) ==
			      std::tolower(static_cast<unsigned char>(y));
	       });
}

int api_hosts_set(struct api_hosts *hosts, const struct sa *laddr,
		  const std::vector<std::string> &names)
{
	if (!hosts)
		return EINVAL;
	try {
		hosts->list.clear();
		uint16_t port = laddr ? sa_port(laddr) : 0;
		if (laddr && sa_isset(laddr, SA_ADDR)) {
			char ip[64];
			if (!sa_ntop(laddr, ip, sizeof(ip)))
				hosts->list.push_back({ip, port});
			if (sa_is_loopback(laddr))
				hosts->list.push_back({"localhost", port});
		}
		for (const std::string &name : names) {
			std::string_view host;
			uint16_t p;
			if (!host_split(name, host, p))
				continue;
			std::string h(host);
			for (char &c : h)
				c = static_cast<char>(std::tolower(
					static_cast<unsigned char>(c)));
			hosts->list.push_back({std::move(h), p});
		}
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	return 0;
}

bool api_host_allowed(const struct api_hosts *hosts, std::string_view value)
{
	if (!hosts)
		return false;
	value = trim_blanks(value);
	std::string_view host;
	uint16_t port;
	if (!host_split(value, host, port))
		return false;
	/* No port in the Host header is the scheme's default (RFC
	 * 9110, 4.2.1): plain HTTP, port 80. */
	if (!port)
		port = 80;
	for (const auto &e : hosts->list) {
		if (host_eq(e.host, host) && (!e.port || e.port == port))
			return true;
	}
	return false;
}

uint16_t api_host_check(const struct api_hosts *hosts,
			const struct http_msg *msg)
{
	if (!msg)
		return 400;
	uint32_t n = http_msg_hdr_count(msg, HTTP_HDR_HOST);
	if (n == 0)
		return pl_strcmp(&msg->ver, "1.0") ? 400 : 0;
	if (n > 1)
		return 400;
	const struct http_hdr *h = http_msg_hdr(msg, HTTP_HDR_HOST);
	std::string_view value =
		trim_blanks(std::string_view(h->val.p, h->val.l));
	std::string_view host;
	uint16_t port;
	if (!host_split(value, host, port))
		return 400;
	return api_host_allowed(hosts, value) ? 0 : 403;
}

/* An integer member within min ... max: 0 or ENOENT, else EINVAL/ERANGE. */
static int int_member(const struct odict *dict, const char *key, int min,
		      int max, int *vp)
{
	long long v = 0;
	int err = cxx::odict_int_range(dict, key, min, max, &v);
	if (!err)
		*vp = static_cast<int>(v);
	return err;
}

int api_cmd_decode(struct api_cmd *cmd, const struct odict *dict)
{
	if (!cmd)
		return EINVAL;
	*cmd = {};
	cmd->timeout = 32;
	long long code = 0;
	/* A "script" that is no small integer is no command. */
	if (cxx::odict_int_range(dict, "script", 1, 6, &code))
		return 0;
	int err = 0;
	switch (code) {
	case 1:
		err = int_member(dict, "channel_id", INT_MIN, INT_MAX,
				 &cmd->channel_id);
		if (err && err != ENOENT)
			break;
		err = int_member(dict, "timeout", INT_MIN, INT_MAX,
				 &cmd->timeout);
		break;
	case 2: {
		err = int_member(dict, "channel_id", INT_MIN, INT_MAX,
				 &cmd->channel_id);
		if (err && err != ENOENT)
			break;
		/* A number (0 or not) or a JSON boolean. */
		const struct odict_entry *e = odict_lookup(dict, "register");
		long long reg = 0;
		if (e && e->type == ODICT_BOOL)
			reg = e->u.boolean;
		else
			err = cxx::odict_int_range(dict, "register", LLONG_MIN,
						   LLONG_MAX, &reg);
		cmd->reg = reg != 0;
		break;
	}
	case 4: {
		long long delay = 0;
		err = cxx::odict_int_range(dict, "delay", 1, 3600, &delay);
		cmd->has_delay = err != ENOENT && err != EINVAL;
		if (cmd->has_delay) {
			cmd->delay = static_cast<int>(delay);
			err = 0;
		}
		break;
	}
	case 6:
		err = int_member(dict, "channel_id", INT_MIN, INT_MAX,
				 &cmd->channel_id);
		cmd->has_channel = !err;
		break;
	default:
		break;
	}
	if (err && err != ENOENT)
		return err;
	cmd->code = static_cast<int>(code);
	return 0;
}

int api_retry_decode(const struct odict *dict)
{
	long long retry = 0;
	int err = cxx::odict_int_range(dict, "retry", 0, 2147483, &retry);
	if (err == ENOENT || err == EINVAL)
		return 0;
	return static_cast<int>(retry);
}

const char *api_content_type(std::string_view path)
{
	static const struct {
		const char *ext;
		const char *type;
	} types[] = {
		{"html", "text/html; charset=utf-8"},
		{"htm", "text/html; charset=utf-8"},
		{"js", "text/javascript; charset=utf-8"},
		{"mjs", "text/javascript; charset=utf-8"},
		{"css", "text/css; charset=utf-8"},
		{"json", "application/json"},
		{"txt", "text/plain; charset=utf-8"},
		{"png", "image/png"},
		{"jpg", "image/jpeg"},
		{"jpeg", "image/jpeg"},
		{"gif", "image/gif"},
		{"svg", "image/svg+xml"},
		{"ico", "image/x-icon"},
		{"wav", "audio/wav"},
		{"wasm", "application/wasm"},
	};
	size_t slash = path.rfind('/');
	size_t dot = path.rfind('.');
	if (dot == std::string_view::npos ||
	    (slash != std::string_view::npos && dot < slash))
		return "application/octet-stream";
	std::string_view ext = path.substr(dot + 1);
	for (const auto &t : types) {
		std::string_view e(t.ext);
		if (e.size() != ext.size())
			continue;
		bool same = true;
		for (size_t i = 0; i < e.size() && same; i++)
			same = std::tolower(static_cast<unsigned char>(
				       ext[i])) == e[i];
		if (same)
			return t.type;
	}
	return "application/octet-stream";
}

/* Free of a realpath() result. */
struct free_deleter {
	void operator()(char *p) const { free(p); }
};

int api_static_read(std::string &body, const char *root, std::string_view path)
{
	if (!root || path.empty() || path[0] != '/' ||
	    path.find('\0') != std::string_view::npos)
		return ENOENT;
	std::unique_ptr<char, free_deleter> base, real;
	try {
		std::string name(root);
		name.append(path);
		base.reset(realpath(root, nullptr));
		if (base)
			real.reset(realpath(name.c_str(), nullptr));
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	/* A missing file or folder, or one reached through a link that
	 * leads out of root, is a script's path. */
	if (!real)
		return ENOENT;
	size_t blen = std::strlen(base.get());
	if (std::strncmp(real.get(), base.get(), blen) ||
	    real.get()[blen] != '/')
		return ENOENT;
	int fd = open(real.get(),
		      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0)
		return ENOENT;
	struct stat st;
	int err = 0;
	if (fstat(fd, &st) || !S_ISREG(st.st_mode))
		err = ENOENT;
	else if (static_cast<uint64_t>(st.st_size) > API_MAX_FILE)
		err = EFBIG;
	try {
		if (!err)
			body.resize(static_cast<size_t>(st.st_size));
	} catch (const std::bad_alloc &) {
		err = ENOMEM;
	}
	size_t got = 0;
	while (!err && got < body.size()) {
		ssize_t n = read(fd, body.data() + got, body.size() - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			err = n < 0 ? errno : EIO;
		else
			got += static_cast<size_t>(n);
	}
	close(fd);
	return err;
}
