/*
 * SDES a=crypto lines (see sdp_crypto.h): reading, choosing, writing. The
 * reader allocates nothing and touches its arguments only.
 */
#include <re.h>
#include <cerrno>
#include <cstring>
#include <string_view>
#include "sip/sdp_crypto.h"

#define DEBUG_MODULE "sdp_crypto"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

using std::string_view;

namespace
{

struct suite_entry {
	const char *name;
	enum sdp_crypto_suite suite;
};

/* The SRTP suites RFC 4568 (6.2) and its successors register; the first
 * two are those libre's SRTP and the switch protect media with. */
const suite_entry suites[] = {
	{"AES_CM_128_HMAC_SHA1_80", SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80},
	{"AES_CM_128_HMAC_SHA1_32", SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32},
};

bool is_wsp(char ch)
{
	return ch == ' ' || ch == '\t';
}

bool is_vchar(char ch)
{
	return ch >= 0x21 && ch <= 0x7e;
}

bool is_alnum_(char ch)
{
	return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
	       (ch >= '0' && ch <= '9') || ch == '_';
}

bool is_digits(string_view s)
{
	if (s.empty())
		return false;
	for (char ch : s)
		if (ch < '0' || ch > '9')
			return false;
	return true;
}

/* ABNF's quoted strings match without regard to case (RFC 5234, 2.3). */
bool ieq(string_view a, string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i) {
		char x = a[i], y = b[i];
		if (x >= 'a' && x <= 'z')
			x = static_cast<char>(x - 'a' + 'A');
		if (y >= 'a' && y <= 'z')
			y = static_cast<char>(y - 'a' + 'A');
		if (x != y)
			return false;
	}
	return true;
}

bool istarts(string_view s, string_view prefix)
{
	return s.size() >= prefix.size() &&
	       ieq(s.substr(0, prefix.size()), prefix);
}

/* Digits only, at most 19 of them so that the value fits. */
bool decimal(string_view s, uint64_t *v)
{
	if (!is_digits(s) || s.size() > 19)
		return false;
	uint64_t n = 0;
	for (char ch : s)
		n = n * 10 + static_cast<uint64_t>(ch - '0');
	*v = n;
	return true;
}

/* The next run of non-blanks, and s after it. */
string_view token(string_view &s)
{
	size_t e = 0;
	while (e < s.size() && !is_wsp(s[e]))
		++e;
	string_view t = s.substr(0, e);
	s.remove_prefix(e);
	return t;
}

/* Skip blanks; false when there were none and more text follows. */
bool blanks(string_view &s)
{
	size_t b = 0;
	while (b < s.size() && is_wsp(s[b]))
		++b;
	s.remove_prefix(b);
	return b > 0 || s.empty();
}

int b64_value(char ch)
{
	if (ch >= 'A' && ch <= 'Z')
		return ch - 'A';
	if (ch >= 'a' && ch <= 'z')
		return ch - 'a' + 26;
	if (ch >= '0' && ch <= '9')
		return ch - '0' + 52;
	if (ch == '+')
		return 62;
	if (ch == '/')
		return 63;
	return -1;
}

/*
 * Strict base64 (RFC 4648, 4): the alphabet only, "=" padding to a whole
 * quantum or none, and no stray bits in the last character (libre's
 * decoder takes any character, as 0). The decoded length must be size.
 */
bool b64_exact(string_view s, uint8_t *out, size_t size)
{
	size_t pad = 0;
	while (!s.empty() && s.back() == '=' && pad < 2) {
		s.remove_suffix(1);
		++pad;
	}
	if (pad && (s.size() + pad) % 4)
		return false;
	if (s.size() % 4 == 1)
		return false;
	if ((s.size() * 6) / 8 != size)
		return false;
	uint32_t acc = 0;
	unsigned bits = 0;
	size_t o = 0;
	for (char ch : s) {
		int v = b64_value(ch);
		if (v < 0)
			return false;
		acc = (acc << 6) | static_cast<uint32_t>(v);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			out[o++] = static_cast<uint8_t>(acc >> bits);
		}
	}
	return (acc & ((1u << bits) - 1)) == 0;
}

/* A key lifetime: "2^n" or a number of packets, at most 2^48 for SRTP
 * (RFC 3711, 9.2). */
bool lifetime(string_view f, uint64_t *v)
{
	if (f.substr(0, 2) == "2^") {
		if (!decimal(f.substr(2), v) || *v > 48)
			return false;
		*v = 1ull << *v;
		return true;
	}
	return decimal(f, v) && *v > 0 && *v <= (1ull << 48);
}

/* An MKI, "value:length" with a length of 1-128 bytes the value fits. */
int mki(string_view f, struct sdp_crypto_key *k, const char **why)
{
	size_t colon = f.find(':');
	string_view value = f.substr(0, colon);
	string_view len = colon == string_view::npos ? string_view{}
						     : f.substr(colon + 1);
	uint64_t l = 0;
	if (!is_digits(value) || len.size() > 3 || !decimal(len, &l) ||
	    l < 1 || l > 128) {
		*why = "bad MKI";
		return EINVAL;
	}
	k->mki_len = static_cast<unsigned>(l);
	if (!decimal(value, &k->mki)) {
		*why = "MKI value too large";
		return ENOTSUP; /* well-formed, longer than we keep */
	}
	if (l < 8 && k->mki >> (8 * l)) {
		*why = "MKI value longer than its length";
		return EINVAL;
	}
	return 0;
}

/* An SRTP key-info: key||salt ["|" lifetime] ["|" MKI] (RFC 4568, 9.2). */
int srtp_key_info(string_view info, struct sdp_crypto_key *k, const char **why)
{
	string_view f[4];
	size_t nf = 0;
	while (nf < 4) {
		size_t bar = info.find('|');
		f[nf++] = info.substr(0, bar);
		if (bar == string_view::npos)
			break;
		info.remove_prefix(bar + 1);
	}
	if (nf > 3) {
		*why = "bad key parameters";
		return EINVAL;
	}
	if (!b64_exact(f[0], k->key_salt, sizeof(k->key_salt))) {
		*why = "key is not 30 bytes of base64";
		return EINVAL;
	}
	size_t i = 1;
	if (i < nf && f[i].find(':') == string_view::npos) {
		if (!lifetime(f[i], &k->lifetime)) {
			*why = "bad key lifetime";
			return EINVAL;
		}
		++i;
	}
	if (i < nf) {
		int err = mki(f[i], k, why);
		if (err)
			return err;
		++i;
	}
	if (i < nf) {
		*why = "bad key parameters";
		return EINVAL;
	}
	return 0;
}

/* One session parameter (RFC 4568, 6.3 and 9.2). */
int session_param(string_view t, unsigned *params, const char **why)
{
	for (char ch : t)
		if (!is_vchar(ch)) {
			*why = "bad session parameter";
			return EINVAL;
		}
	uint64_t v = 0;
	if (ieq(t, "UNENCRYPTED_SRTCP")) {
		*params |= SDP_CRYPTO_UNENCRYPTED_SRTCP;
	} else if (ieq(t, "UNENCRYPTED_SRTP")) {
		*params |= SDP_CRYPTO_UNENCRYPTED_SRTP;
	} else if (ieq(t, "UNAUTHENTICATED_SRTP")) {
		*params |= SDP_CRYPTO_UNAUTHENTICATED_SRTP;
	} else if (istarts(t, "KDR=")) {
		/* 0-24, the power of two of the rate; 0 derives once. */
		string_view d = t.substr(4);
		if (d.size() > 2 || !decimal(d, &v) || v > 24) {
			*why = "bad KDR";
			return EINVAL;
		}
		if (v)
			*params |= SDP_CRYPTO_KDR;
	} else if (istarts(t, "WSH=")) {
		/* A hint of the replay window; libre keeps 64, the least. */
		string_view d = t.substr(4);
		if (d.size() < 2 || !decimal(d, &v) || v < 64) {
			*why = "bad WSH";
			return EINVAL;
		}
	} else if (istarts(t, "FEC_ORDER=")) {
		string_view d = t.substr(10);
		if (!ieq(d, "FEC_SRTP") && !ieq(d, "SRTP_FEC")) {
			*why = "bad FEC_ORDER";
			return EINVAL;
		}
	} else if (istarts(t, "FEC_KEY=")) {
		/* Keys of a forward error correction stream the switch does
		 * not use: nothing to honour. */
	} else if (t[0] != '-') {
		/* An unknown parameter binds unless it starts with '-'
		 * (RFC 4568, 6.3; srtp-session-extension in 9.2). */
		*params |= SDP_CRYPTO_MANDATORY;
	}
	return 0;
}

} // namespace

int sdp_crypto_decode(struct sdp_crypto *c, const char *p, size_t n)
{
	if (!c || (!p && n))
		return EINVAL;
	*c = sdp_crypto{};
	c->suite = SDP_CRYPTO_UNSUPPORTED;
	string_view s(p ? p : "", n);
	(void)blanks(s);

	string_view tag = token(s);
	uint64_t tv = 0;
	if (tag.size() > 9 || !decimal(tag, &tv)) {
		c->why = "bad tag";
		return EINVAL;
	}
	c->tag = static_cast<uint32_t>(tv);

	if (!blanks(s) || s.empty()) {
		c->why = "no crypto-suite";
		return EINVAL;
	}
	string_view suite = token(s);
	for (char ch : suite)
		if (!is_alnum_(ch)) {
			c->why = "bad crypto-suite";
			return EINVAL;
		}
	if (suite.size() >= sizeof(c->suite_name)) {
		c->why = "bad crypto-suite";
		return EINVAL;
	}
	memcpy(c->suite_name, suite.data(), suite.size());
	for (const auto &e : suites)
		if (ieq(suite, e.name))
			c->suite = e.suite;

	if (!blanks(s) || s.empty()) {
		c->why = "no key-params";
		return EINVAL;
	}
	string_view kp = token(s);
	bool other_method = false;
	int err = 0;
	while (true) {
		size_t semi = kp.find(';');
		string_view one = kp.substr(0, semi);
		size_t colon = one.find(':');
		string_view method = one.substr(0, colon);
		string_view info = colon == string_view::npos
					   ? string_view{}
					   : one.substr(colon + 1);
		bool ok = colon != string_view::npos && !method.empty() &&
			  !info.empty();
		for (char ch : method)
			ok = ok && is_alnum_(ch);
		if (!ok) {
			c->why = "bad key-param";
			return EINVAL;
		}
		if (!ieq(method, "inline")) {
			other_method = true;
		} else if (c->suite != SDP_CRYPTO_UNSUPPORTED) {
			if (c->nkeys == SDP_CRYPTO_KEYS_MAX) {
				c->why = "too many keys";
				err = ENOTSUP;
			} else {
				int e = srtp_key_info(info, &c->keys[c->nkeys],
						      &c->why);
				if (e == EINVAL) {
					sdp_crypto_clear(c);
					return EINVAL;
				}
				if (e)
					err = e;
				else
					++c->nkeys;
			}
		}
		if (semi == string_view::npos)
			break;
		kp.remove_prefix(semi + 1);
	}

	/* Several keys are told apart by their MKI, of one length
	 * (RFC 4568, 6.1). */
	for (size_t i = 1; i < c->nkeys; ++i) {
		if (!c->keys[0].mki_len ||
		    c->keys[i].mki_len != c->keys[0].mki_len) {
			c->why = "several keys without one MKI length";
			sdp_crypto_clear(c);
			return EINVAL;
		}
	}

	while (!s.empty()) {
		if (!blanks(s)) {
			c->why = "bad session parameter";
			sdp_crypto_clear(c);
			return EINVAL;
		}
		if (s.empty())
			break;
		if (session_param(token(s), &c->params, &c->why)) {
			sdp_crypto_clear(c);
			return EINVAL;
		}
	}

	if (c->suite == SDP_CRYPTO_UNSUPPORTED) {
		c->why = "crypto-suite not supported";
		return ENOTSUP;
	}
	if (other_method) {
		c->why = "key method not supported";
		sdp_crypto_clear(c);
		return ENOTSUP;
	}
	if (err) {
		sdp_crypto_clear(c);
		return err;
	}
	return 0;
}

int sdp_crypto_usable(struct sdp_crypto *c)
{
	if (!c)
		return EINVAL;
	if (c->suite == SDP_CRYPTO_UNSUPPORTED || c->nkeys == 0)
		c->why = "crypto-suite not supported";
	else if (c->nkeys > 1)
		c->why = "several keys not supported";
	else if (c->keys[0].mki_len)
		c->why = "MKI not supported";
	else if (c->params & SDP_CRYPTO_UNENCRYPTED_SRTP)
		c->why = "UNENCRYPTED_SRTP refused";
	else if (c->params & SDP_CRYPTO_UNAUTHENTICATED_SRTP)
		c->why = "UNAUTHENTICATED_SRTP refused";
	else if (c->params & SDP_CRYPTO_KDR)
		c->why = "key derivation rate not supported";
	else if (c->params & SDP_CRYPTO_MANDATORY)
		c->why = "unknown session parameter";
	else
		return 0;
	return ENOTSUP;
}

int sdp_crypto_choose(const struct pl *vals, size_t n, struct sdp_crypto *out,
		      const char *who)
{
	if (!out || (!vals && n))
		return EINVAL;
	for (size_t i = 0; i < n; ++i) {
		struct sdp_crypto c;
		int err = sdp_crypto_decode(&c, vals[i].p, vals[i].l);
		if (!err)
			err = sdp_crypto_usable(&c);
		if (!err) {
			*out = c;
			sdp_crypto_clear(&c);
			return 0;
		}
		/* Tag and suite only: the line holds a key. */
		DEBUG_NOTICE("%s: a=crypto tag %u suite '%s' refused: %s\n",
			     who ? who : "-", c.tag, c.suite_name,
			     c.why ? c.why : "invalid");
		sdp_crypto_clear(&c);
	}
	*out = sdp_crypto{};
	out->suite = SDP_CRYPTO_UNSUPPORTED;
	return ENOENT;
}

int sdp_crypto_local(struct sdp_crypto *c, uint32_t tag,
		     enum sdp_crypto_suite suite)
{
	if (!c || tag > 999999999 || suite == SDP_CRYPTO_UNSUPPORTED)
		return EINVAL;
	*c = sdp_crypto{};
	c->tag = tag;
	c->suite = suite;
	for (const auto &e : suites)
		if (e.suite == suite)
			str_ncpy(c->suite_name, e.name, sizeof(c->suite_name));
	c->nkeys = 1;
	rand_bytes(c->keys[0].key_salt, sizeof(c->keys[0].key_salt));
	return 0;
}

int sdp_crypto_answer(struct sdp_crypto *c, const struct sdp_crypto *offer)
{
	if (!c || !offer)
		return EINVAL;
	int err = sdp_crypto_local(c, offer->tag, offer->suite);
	if (err)
		return err;
	c->params = offer->params & SDP_CRYPTO_UNENCRYPTED_SRTCP;
	return 0;
}

int sdp_crypto_print(struct re_printf *pf, const struct sdp_crypto *c)
{
	if (!c || c->suite == SDP_CRYPTO_UNSUPPORTED || c->nkeys == 0)
		return EINVAL;
	int err = re_hprintf(pf, "%u %s", c->tag, c->suite_name);
	for (size_t i = 0; i < c->nkeys && !err; ++i) {
		const struct sdp_crypto_key *k = &c->keys[i];
		char b64[44];
		size_t len = sizeof(b64);
		err = base64_encode(k->key_salt, sizeof(k->key_salt), b64,
				    &len);
		if (err)
			break;
		err = re_hprintf(pf, "%sinline:%b", i ? ";" : " ", b64, len);
		explicit_bzero(b64, sizeof(b64));
		if (!err && k->lifetime)
			err = re_hprintf(pf, "|%llu",
					 (unsigned long long)k->lifetime);
		if (!err && k->mki_len)
			err = re_hprintf(pf, "|%llu:%u",
					 (unsigned long long)k->mki,
					 k->mki_len);
	}
	if (!err && (c->params & SDP_CRYPTO_UNENCRYPTED_SRTCP))
		err = re_hprintf(pf, " UNENCRYPTED_SRTCP");
	return err;
}

void sdp_crypto_clear(struct sdp_crypto *c)
{
	if (!c)
		return;
	for (auto &k : c->keys)
		explicit_bzero(k.key_salt, sizeof(k.key_salt));
}
