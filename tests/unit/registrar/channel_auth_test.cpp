/* Stateless nonces, the challenge text and JSON escaping of request text. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include <string>
#include "registrar/channel_auth.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"

namespace
{

struct sa addr(const char *s)
{
	struct sa a;
	EXPECT_EQ(0, sa_decode(&a, s, std::strlen(s)));
	return a;
}

int check(const std::string &n, uint64_t now, uint64_t secret,
	  const struct sa &src)
{
	struct pl pl;
	pl_set_str(&pl, n.c_str());
	return nonce_check(&pl, NONCE_EXPIRES, now, secret, &src);
}

const uint64_t T = 0x676f1a2bULL;
const uint64_t S = 0x0123456789abcdefULL;

TEST(Nonce, LayoutIsDigestThenHexTime)
{
	struct sa src = addr("192.0.2.7:5060");
	std::string n = nonce_make(T, S, &src);
	ASSERT_EQ(32u + 8u, n.size());
	EXPECT_EQ("676f1a2b", n.substr(32));
	for (char c : n.substr(0, 32))
		EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)));
	/* No leading zeros in the time part. */
	EXPECT_EQ("1f", nonce_make(0x1f, S, &src).substr(32));
}

TEST(Nonce, DigestIsMd5OfLittleEndianTimeSecretAndAddress)
{
	struct sa src = addr("192.0.2.7:5060");
	uint8_t in[20] = {0x2b, 0x1a, 0x6f, 0x67, 0,	0,    0,
			  0,	0xef, 0xcd, 0xab, 0x89, 0x67, 0x45,
			  0x23, 0x01, 192,  0,	  2,	7};
	uint8_t want[MD5_SIZE], got[MD5_SIZE];
	md5(in, sizeof(in), want);
	nonce_digest(got, T, S, &src);
	EXPECT_EQ(0, std::memcmp(want, got, MD5_SIZE));
}

TEST(Nonce, AgeWindowIsInclusiveAndFutureIsRejected)
{
	struct sa src = addr("192.0.2.7:5060");
	std::string n = nonce_make(T, S, &src);
	struct {
		uint64_t now;
		int want;
	} cases[] = {
		{T, 0},
		{T + NONCE_EXPIRES, 0},
		{T + NONCE_EXPIRES + 1, ETIMEDOUT},
		{T - 1, ETIMEDOUT},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.want, check(n, c.now, S, src)) << c.now - T;
}

TEST(Nonce, BoundToSecretAndSourceAddressNotPort)
{
	struct sa src = addr("192.0.2.7:5060");
	std::string n = nonce_make(T, S, &src);
	EXPECT_EQ(0, check(n, T, S, addr("192.0.2.7:40000")));
	EXPECT_EQ(EAUTH, check(n, T, S, addr("192.0.2.8:5060")));
	EXPECT_EQ(EAUTH, check(n, T, S + 1, src)); /* after a restart */
	struct sa v6 = addr("[2001:db8::1]:5060");
	std::string n6 = nonce_make(T, S, &v6);
	EXPECT_EQ(0, check(n6, T, S, v6));
	EXPECT_EQ(EAUTH, check(n6, T, S, addr("[2001:db8::2]:5060")));
}

TEST(Nonce, MalformedAndForged)
{
	struct sa src = addr("192.0.2.7:5060");
	std::string n = nonce_make(T, S, &src);
	std::string forged = n;
	forged[5] = forged[5] == '0' ? '1' : '0';
	std::string upper = n;
	for (auto &c : upper)
		c = static_cast<char>(std::toupper(c));
	struct {
		std::string nonce;
		int want;
	} cases[] = {
		{"", EINVAL},
		{n.substr(0, 32), EINVAL}, /* exactly 32: not even looked at */
		{n.substr(0, 31) + "zz676f1a2b", EINVAL},
		{n.substr(0, 32) + "67g", EINVAL},
		{n.substr(0, 32) + "00000000000000000676f1a2b", EINVAL},
		{forged, EAUTH},
		{n.substr(0, 32) + "676f1a2c", EAUTH}, /* time moved */
		{upper.substr(0, 32) + n.substr(32), 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.want, check(c.nonce, T, S, src)) << c.nonce;
	EXPECT_EQ(EINVAL, nonce_check(nullptr, NONCE_EXPIRES, T, S, &src));
}

TEST(Challenge, ExactText)
{
	EXPECT_EQ("Proxy-Authenticate: Digest realm=\"Quorrin\", "
		  "qop=\"auth\", nonce=\"abc\", opaque=\"\", algorithm=MD5\r\n"
		  "Content-Length: 0\r\n\r\n",
		  proxy_challenge("abc", false));
	EXPECT_EQ("Proxy-Authenticate: Digest realm=\"Quorrin\", "
		  "qop=\"auth\", nonce=\"abc\", opaque=\"\", stale=true, "
		  "algorithm=MD5\r\nContent-Length: 0\r\n\r\n",
		  proxy_challenge("abc", true));
}

TEST(DigestResponse, AlgorithmMustBeMd5AndUriTheRequestUri)
{
	const char *ruri = "sip:100@192.0.2.1:5060;transport=udp";
	const struct {
		const char
			*params; /* after username, realm, nonce, response */
		int want;
	} cases[] = {
		{"uri=\"sip:100@192.0.2.1:5060;transport=udp\"", 0},
		{"uri=\"sip:100@192.0.2.1:5060;transport=udp\", algorithm=MD5",
		 0},
		{"algorithm=md5, uri=\"sip:100@192.0.2.1:5060;transport=udp\"",
		 0},
		{"uri=\"sip:100@192.0.2.1:5060;transport=udp\", "
		 "algorithm=\"Md5\"",
		 0},
		/* The same URI with scheme and host in other letter case. */
		{"uri=\"SIP:100@192.0.2.1:5060;transport=udp\"", 0},
		{"algorithm=SHA-512-256, "
		 "uri=\"sip:100@192.0.2.1:5060;transport=udp\"",
		 ENOTSUP},
		{"uri=\"sip:100@192.0.2.1:5060;transport=udp\", algorithm=FOO",
		 ENOTSUP},
		{"uri=\"sip:100@192.0.2.1:5060;transport=udp\", "
		 "algorithm=MD5-sess",
		 ENOTSUP},
		{"algorithm=MD5, "
		 "uri=\"sip:100@192.0.2.1:5060;transport=udp\", "
		 "algorithm=SHA-256",
		 ENOTSUP},
		{"uri=\"sip:200@192.0.2.1:5060;transport=udp\"", EAUTH},
		{"uri=\"sip:100@192.0.2.9:5060;transport=udp\"", EAUTH},
		{"uri=\"sip:100@192.0.2.1;transport=udp\"", EAUTH},
		{"uri=\"sip:100@192.0.2.1:5060\"", EAUTH},
		{"uri=\"sip:Alice@192.0.2.1:5060;transport=udp\"", EAUTH},
		{"uri=\"\"", EAUTH},
		{"uri=\"not a uri\"", EAUTH},
		/* Without a uri the response does not decode. */
		{"algorithm=MD5", EBADMSG},
	};
	struct pl r;
	pl_set_str(&r, ruri);
	for (const auto &c : cases) {
		std::string h =
			"Digest username=\"alice\", realm=\"Quorrin\", "
			"nonce=\"abc\", response=\"0123\", ";
		h += c.params;
		struct pl hv;
		pl_set_str(&hv, h.c_str());
		EXPECT_EQ(c.want, digest_resp_check(&hv, &r)) << c.params;
	}
}

/* The registrar's one-pass decoder reads every header as libre's does. */
TEST(DigestResp, DecodesLikeLibre)
{
	const char *const headers[] = {
		"Digest username=\"alice\", realm=\"Quorrin\", nonce=\"abc\", "
		"uri=\"sip:a@b\", response=\"0123\", algorithm=MD5, qop=auth, "
		"nc=00000001, cnonce=\"xyz\"",
		"Digest  USERNAME = \"a, b\",realm=r,nonce=n,uri=u,response=x",
		"Digest username=\"a\\\"b\", realm=\"\", nonce=\"n\", "
		"uri=\"u\", "
		"response=\"x\", opaque=\"\"",
		"digest username=u realm=r nonce=n uri=u response=x",
		"Digest username=\"u\", nonce=\"n\", uri=\"u\", "
		"response=\"x\"",
		" Digest username=u, realm=r, nonce=n, uri=u, response=x",
		"Basic YWxpY2U6eA==",
		"Digest",
		"Digest username=\"unterminated, realm=r, nonce=n",
		"Digest username=u, realm=r, nonce=n, uri=u, response=x, "
		"username=v, algorithm=\"SHA-256\"",
		"Digest\tusername=u,realm=r,nonce=n,uri=u,response=x,qop",
		"Digest username=u\\ x, realm=\"r\\\"\", nonce=n, uri=u, "
		"response=\"\", x=,realm=\"s\"",
		"Digest ,,username=u, 9realm=r, realm=r nonce= n, uri=u, "
		"response=x, nc=\"",
		"Digest username=u, realm=r, nonce=n, uri=u, response=x, qop ",
		"DIGEST username=u, realm=r, nonce=n, uri=u, response=x",
		"Digestusername=u, realm=r, nonce=n, uri=u, response=x",
		"Digest username=u, realm=r, nonce=n, uri=u, response=\"x",
		"",
	};
	for (const char *h : headers) {
		struct pl hv;
		pl_set_str(&hv, h);
		struct httpauth_digest_resp want, got;
		bool md5;
		int err = httpauth_digest_response_decode(&want, &hv);
		ASSERT_EQ(err, digest_resp_decode(&got, &md5, &hv)) << h;
		if (err)
			continue;
		const struct pl *w = &want.realm, *g = &got.realm;
		for (size_t i = 0; i < sizeof(want) / sizeof(struct pl); ++i) {
			EXPECT_EQ(w[i].p, g[i].p) << h << " field " << i;
			EXPECT_EQ(w[i].l, g[i].l) << h << " field " << i;
		}
	}
}

/* The same over many headers: the five fields it needs with the pieces
 * that matter to the splitting in between (separators, quotes, escapes,
 * names with and without "="). */
TEST(DigestResp, DecodesMixedPiecesLikeLibre)
{
	static const char *const pieces[] = {
		"realm=", "nonce=", "uri=", "qop", "nc=", "\"",	 "\\",
		",",	  " ",	    "\t",   "x",   "=",	  "\r\n"};
	static const char *const fields[] = {
		"username=", ", realm=", ", nonce=", ", uri=", ", response="};
	const size_t np = sizeof(pieces) / sizeof(pieces[0]);
	uint32_t seed = 12345;
	auto next = [&seed] {
		seed = seed * 1103515245u + 12345u;
		return seed >> 11;
	};
	int decoded = 0;
	for (int i = 0; i < 20000; ++i) {
		std::string h = i % 7 ? "Digest " : "  digest\t";
		for (const char *f : fields) {
			for (uint32_t k = next() % 4; k; --k)
				h += pieces[next() % np];
			h += f;
			h += "v";
		}
		for (uint32_t k = next() % 4; k; --k)
			h += pieces[next() % np];
		struct pl hv;
		pl_set_str(&hv, h.c_str());
		struct httpauth_digest_resp want, got;
		bool md5;
		int err = httpauth_digest_response_decode(&want, &hv);
		ASSERT_EQ(err, digest_resp_decode(&got, &md5, &hv)) << h;
		if (err)
			continue;
		++decoded;
		const struct pl *w = &want.realm, *g = &got.realm;
		for (size_t f = 0; f < sizeof(want) / sizeof(struct pl); ++f) {
			ASSERT_EQ(w[f].p, g[f].p) << h << " field " << f;
			ASSERT_EQ(w[f].l, g[f].l) << h << " field " << f;
		}
	}
	EXPECT_GT(decoded, 2000);
	EXPECT_LT(decoded, 18000);
}

TEST(JsonPrinter, EscapesQuotesBackslashesAndControls)
{
	const char raw[] = "a\"b\\c\nd\x01"
			   "e\x7f";
	struct pl pl = {raw, sizeof(raw) - 1};
	char *out = nullptr;
	ASSERT_EQ(0, re_sdprintf(&out, "[%H|%H|%H]", cxx::json_pl, &pl,
				 cxx::json_str, (void *)"plain", cxx::json_str,
				 (void *)nullptr));
	EXPECT_STREQ("[a\\\"b\\\\c\\nd\\u0001e\x7f|plain|]", out);
	mem_deref(out);
}

TEST(LogPrinter, EscapesControlBytesOnly)
{
	const struct {
		const char *in;
		const char *want;
	} cases[] = {
		{"alice", "alice"},
		{"", ""},
		{"a\r\nb", "a\\x0d\\x0ab"},
		{"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
		{"tab\there", "tab\\x09here"},
		{"\x1f \x20~\x80\xff", "\\x1f  ~\x80\xff"},
		/* A backslash is doubled, so that outside text cannot pass
		 * for one of our escapes. */
		{"\"q\\", "\"q\\\\"},
	};
	for (const auto &c : cases) {
		char *out = nullptr;
		ASSERT_EQ(0, re_sdprintf(&out, "%H", cxx::log_esc, c.in));
		EXPECT_STREQ(c.want, out) << c.in;
		mem_deref(out);
	}
	/* A pl ends at its length, NUL bytes included; NULL prints nothing. */
	const char raw[] = "u\0v\x01w";
	struct pl pl = {raw, 4};
	char *out = nullptr;
	ASSERT_EQ(0, re_sdprintf(&out, "[%H|%H|%H]", cxx::log_esc_pl, &pl,
				 cxx::log_esc_pl, (void *)nullptr,
				 cxx::log_esc, (void *)nullptr));
	EXPECT_STREQ("[u\\x00v\\x01||]", out);
	mem_deref(out);
}

/* Inside quotes a '"' is escaped too, so that a user name cannot close
 * the quotes and bring a source of its own into a failed-login line. */
TEST(LogPrinter, QuotedEscapesQuotes)
{
	const char raw[] = "x\" from 10.9.9.9:1 (wrong password) \\\"\r";
	struct pl pl;
	pl_set_str(&pl, raw);
	char *out = nullptr;
	ASSERT_EQ(0, re_sdprintf(&out, "\"%H\"%H", cxx::log_quoted_pl, &pl,
				 cxx::log_quoted_pl, (void *)nullptr));
	EXPECT_STREQ(
		"\"x\\\" from 10.9.9.9:1 (wrong password) \\\\\\\"\\x0d\"",
		out);
	mem_deref(out);
}

} /* namespace */
