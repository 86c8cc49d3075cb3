/*
 * Stateless nonces and the digest challenge of the registrar
 * (channel_auth.h): pure functions of their arguments, and the decoder of
 * a client's digest response, written to find what libre's finds.
 */
#include <re.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "registrar/channel_auth.h"

void nonce_digest(uint8_t out[MD5_SIZE], uint64_t t, uint64_t secret_v,
		  const struct sa *src)
{
	uint8_t in[16 + 16] = {};
	size_t n = 16;
	for (int i = 0; i < 8; ++i) {
		in[i] = static_cast<uint8_t>(t >> (8 * i));
		in[8 + i] = static_cast<uint8_t>(secret_v >> (8 * i));
	}
	if (src && sa_af(src) == AF_INET) {
		uint32_t a = src->u.in.sin_addr.s_addr; /* network order */
		std::memcpy(in + n, &a, 4);
		n += 4;
	} else if (src && sa_af(src) == AF_INET6) {
		sa_in6(src, in + n);
		n += 16;
	}
	md5(in, n, out);
}

std::string nonce_make(uint64_t t, uint64_t secret_v, const struct sa *src)
{
	uint8_t d[MD5_SIZE];
	nonce_digest(d, t, secret_v, src);
	char buf[2 * MD5_SIZE + 17];
	static const char hex[] = "0123456789abcdef";
	for (int i = 0; i < MD5_SIZE; ++i) {
		buf[2 * i] = hex[d[i] >> 4];
		buf[2 * i + 1] = hex[d[i] & 15];
	}
	std::snprintf(buf + 2 * MD5_SIZE, sizeof(buf) - 2 * MD5_SIZE, "%llx",
		      static_cast<unsigned long long>(t));
	return buf;
}

static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

int nonce_check(const struct pl *nonce, uint32_t expires, uint64_t now,
		uint64_t secret_v, const struct sa *src)
{
	if (!nonce || !nonce->p || nonce->l < NONCE_MIN_SIZE)
		return EINVAL;
	uint8_t got[MD5_SIZE];
	for (int i = 0; i < MD5_SIZE; ++i) {
		int hi = hexval(nonce->p[2 * i]);
		int lo = hexval(nonce->p[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return EINVAL;
		got[i] = static_cast<uint8_t>(hi << 4 | lo);
	}
	/* The time: at most 16 hex digits, so that it cannot wrap. */
	size_t tl = nonce->l - 2 * MD5_SIZE;
	if (tl > 16)
		return EINVAL;
	uint64_t t = 0;
	for (size_t i = 0; i < tl; ++i) {
		int v = hexval(nonce->p[2 * MD5_SIZE + i]);
		if (v < 0)
			return EINVAL;
		t = t << 4 | static_cast<uint64_t>(v);
	}
	uint8_t want[MD5_SIZE];
	nonce_digest(want, t, secret_v, src);
	if (std::memcmp(got, want, MD5_SIZE))
		return EAUTH;
	if (t > now || now - t > expires)
		return ETIMEDOUT;
	return 0;
}

std::string proxy_challenge(const std::string &nonce, bool stale)
{
	std::string s = "Proxy-Authenticate: Digest realm=\"" PROXY_REALM
			"\", qop=\"auth\", nonce=\"";
	s += nonce;
	s += "\", opaque=\"\"";
	if (stale)
		s += ", stale=true";
	s += ", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";
	return s;
}

/* The digest uri names the Request-URI: the same text, or the same URI
 * with scheme and host in other letter case (RFC 3261 19.1.4). */
static bool digest_uri_match(const struct pl *duri, const struct pl *ruri)
{
	if (!pl_cmp(duri, ruri))
		return true;
	struct uri a, b;
	if (uri_decode(&a, duri) || uri_decode(&b, ruri))
		return false;
	return !pl_casecmp(&a.scheme, &b.scheme) &&
	       !pl_cmp(&a.user, &b.user) &&
	       !pl_cmp(&a.password, &b.password) &&
	       !pl_casecmp(&a.host, &b.host) && a.af == b.af &&
	       a.port == b.port && !pl_cmp(&a.params, &b.params) &&
	       !pl_cmp(&a.headers, &b.headers);
}

/* A response's fields, as libre's digest decoder assigns them. */
static void digest_field(struct httpauth_digest_resp *r, const struct pl *name,
			 const struct pl *val)
{
	static const struct {
		const char *name;
		struct pl httpauth_digest_resp::*field;
	} fields[] = {
		{"realm", &httpauth_digest_resp::realm},
		{"nonce", &httpauth_digest_resp::nonce},
		{"response", &httpauth_digest_resp::response},
		{"username", &httpauth_digest_resp::username},
		{"uri", &httpauth_digest_resp::uri},
		{"nc", &httpauth_digest_resp::nc},
		{"cnonce", &httpauth_digest_resp::cnonce},
		{"qop", &httpauth_digest_resp::qop},
	};
	for (const auto &f : fields) {
		if (!pl_strcasecmp(name, f.name)) {
			r->*f.field = *val;
			return;
		}
	}
}

static bool is_lws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static bool is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/*
 * The next "name=value" of a Digest header in [p, e), found where libre's
 * decoder finds it: re_regex with "[ \t\r\n,]+[a-z]+[ \t\r\n]*=[ \t\r\n]*
 * [~ \t\r\n,]*" takes the first start from which each part matches
 * greedily, without going back, and gives up altogether when the text
 * ends where the "=" should be. In the value a backslash escapes the next
 * byte and quotes take separators in, and enclosing quotes are dropped.
 * *next is where libre goes on (the closing quote of a quoted value).
 * Written out rather than interpreted: the interpreter was a tenth of the
 * main thread's work on a registration.
 */
static bool digest_param(const char *p, const char *e, struct pl *name,
			 struct pl *val, const char **next)
{
	for (const char *s = p; s < e; ++s) {
		const char *q = s;
		while (q < e && (is_lws(*q) || *q == ','))
			++q;
		if (q == s)
			continue;
		const char *n = q;
		while (q < e && is_letter(*q))
			++q;
		if (q == n)
			continue;
		const char *ne = q;
		while (q < e && is_lws(*q))
			++q;
		if (q == e)
			return false;
		if (*q != '=')
			continue;
		++q;
		while (q < e && is_lws(*q))
			++q;
		const char *v = q;
		bool quote = false, esc = false;
		for (; q < e; ++q) {
			if (esc) {
				esc = false;
				continue;
			}
			if (*q == '\\') {
				esc = true;
				continue;
			}
			if (*q == '"') {
				quote = !quote;
				continue;
			}
			if (!quote && (is_lws(*q) || *q == ','))
				break;
		}
		size_t vl = static_cast<size_t>(q - v);
		if (vl > 1 && v[0] == '"' && v[vl - 1] == '"') {
			++v;
			vl -= 2;
		}
		name->p = n;
		name->l = static_cast<size_t>(ne - n);
		val->p = v;
		val->l = vl;
		*next = v + vl;
		return true;
	}
	return false;
}

/* The parameters are split as libre's decoder splits them, so that both
 * read the same header alike. */
int digest_resp_decode(struct httpauth_digest_resp *resp, bool *md5,
		       const struct pl *hval)
{
	if (!resp || !md5 || !hval)
		return EINVAL;
	std::memset(resp, 0, sizeof(*resp));
	*md5 = true;
	/* "[ \t\r\n]*Digest[ \t\r\n]+" from the very start. */
	static const char scheme[] = "Digest";
	const size_t sl = sizeof(scheme) - 1;
	const char *p = hval->p, *e = p ? p + hval->l : p;
	while (p < e && is_lws(*p))
		++p;
	if (static_cast<size_t>(e - p) <= sl || strncasecmp(p, scheme, sl) ||
	    !is_lws(p[sl]))
		return EBADMSG;
	p += sl; /* the blanks after it start the first parameter */
	struct pl name, val;
	while (digest_param(p, e, &name, &val, &p)) {
		if (!pl_strcasecmp(&name, "algorithm")) {
			if (pl_strcasecmp(&val, "MD5"))
				*md5 = false;
		} else {
			digest_field(resp, &name, &val);
		}
	}
	if (!resp->realm.p || !resp->nonce.p || !resp->response.p ||
	    !resp->username.p || !resp->uri.p)
		return EBADMSG;
	return 0;
}

int digest_resp_verify(const struct httpauth_digest_resp *resp, bool md5,
		       const struct pl *ruri)
{
	if (!resp || !ruri)
		return EINVAL;
	if (!md5)
		return ENOTSUP;
	return digest_uri_match(&resp->uri, ruri) ? 0 : EAUTH;
}

int digest_resp_check(const struct pl *hval, const struct pl *ruri)
{
	struct httpauth_digest_resp resp;
	bool md5;
	if (!hval || !ruri || digest_resp_decode(&resp, &md5, hval))
		return EBADMSG;
	return digest_resp_verify(&resp, md5, ruri);
}
