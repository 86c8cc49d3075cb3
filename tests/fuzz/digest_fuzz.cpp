/*
 * A Proxy-Authorization value as a client sends it, taken through what the
 * registrar does with it: its algorithm and uri checked against the
 * Request-URI, the digest decoded, the realm compared, the
 * nonce checked against a fixed secret, clock and source, the HA1 of a
 * fixed password over the client's user name and realm, the response
 * checked, and the request text that carries user and realm to the script
 * escaped as JSON. The registrar stops at the first failed check; here
 * every step runs on whatever decoded, so that each is reached.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include "registrar/channel_auth.h"
#include "cxx/jsonpf.h"

namespace
{

const uint64_t SECRET = 0x0123456789abcdefULL;
const uint64_t NOW = 0x676f1a2bULL;

/* libre is not instrumented: a branch per outcome tells the fuzzer which
 * fields it got through the decoder. */
[[gnu::noinline]] void reached(int what)
{
	static volatile int sink;
	sink = sink + what;
}

/* The request text must stay one JSON object of four strings: no
 * quote, backslash or control byte of the client may leave a string. */
void check_json(const char *s)
{
	int quotes = 0;
	for (const char *c = s; *c; ++c) {
		if (static_cast<unsigned char>(*c) < 0x20)
			abort();
		if (*c == '\\') {
			if (!c[1])
				abort();
			++c;
			continue;
		}
		quotes += *c == '"';
	}
	if (quotes != 16)
		abort();
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct pl hval;
	hval.p = reinterpret_cast<const char *>(data);
	hval.l = size;

	/* The algorithm and the uri come first: a response for another
	 * algorithm or another Request-URI is refused before the rest. */
	struct pl ruri;
	pl_set_str(&ruri, "sip:example.org");
	switch (digest_resp_check(&hval, &ruri)) {
	case 0:
		reached(10);
		break;
	case ENOTSUP:
		reached(11);
		break;
	case EAUTH:
		reached(12);
		break;
	case EBADMSG:
		break;
	default:
		abort();
	}

	/* The registrar's own decoder reads every header as libre's does. */
	struct httpauth_digest_resp resp, own;
	bool md5;
	int err = httpauth_digest_response_decode(&resp, &hval);
	if (err != digest_resp_decode(&own, &md5, &hval))
		abort();
	if (err)
		return 0;
	const struct pl *a = &resp.realm, *b = &own.realm;
	for (size_t i = 0; i < sizeof(resp) / sizeof(struct pl); ++i) {
		if (a[i].p != b[i].p || a[i].l != b[i].l)
			abort();
	}

	struct sa src;
	sa_set_str(&src, "192.0.2.7", 5060);
	if (pl_isset(&resp.qop))
		reached(1);
	if (pl_isset(&resp.nc))
		reached(2);
	if (pl_isset(&resp.cnonce))
		reached(3);
	if (resp.response.l == 32)
		reached(4);
	if (!pl_strcasecmp(&resp.realm, PROXY_REALM))
		reached(5);
	switch (nonce_check(&resp.nonce, NONCE_EXPIRES, NOW, SECRET, &src)) {
	case 0:
		reached(6);
		break;
	case EINVAL:
		reached(7);
		break;
	case EAUTH:
		reached(8);
		break;
	case ETIMEDOUT:
		reached(9);
		break;
	default:
		abort();
	}

	uint8_t ha1[MD5_SIZE];
	if (md5_printf(ha1, "%r:%r:%s", &resp.username, &resp.realm, "pw"))
		return 0;
	struct pl met;
	pl_set_str(&met, "REGISTER");
	if (!httpauth_digest_response_auth(&resp, &met, ha1))
		reached(10);

	struct pl host;
	pl_set_str(&host, "example.org");
	char *req = nullptr;
	if (re_sdprintf(&req,
			"{\"user\":\"%H\",\"realm\":\"%H\",\"domain\":\"%H\","
			"\"srcip\":\"%j\"}",
			cxx::json_pl, &resp.username, cxx::json_pl,
			&resp.realm, cxx::json_pl, &host, &src))
		return 0;
	check_json(req);
	mem_deref(req);
	return 0;
}
