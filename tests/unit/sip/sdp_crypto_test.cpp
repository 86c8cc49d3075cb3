/* SDES a=crypto lines: the reader's verdicts, the choice of the answer's
 * line, and the writer's lines read back. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include <string>
#include <vector>
#include "sip/sdp_crypto.h"

#define DEBUG_MODULE "sdp_crypto_test"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

namespace
{

/* base64 of the bytes 0..29 and 100..129: two keys of the right length. */
const std::string K1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
const std::string K2 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CB";
const std::string S80 = " AES_CM_128_HMAC_SHA1_80 inline:";

struct crypto_case {
	const char *what;
	std::string line;
	int err;    /* sdp_crypto_decode */
	int usable; /* sdp_crypto_usable, when decoded */
	uint32_t tag;
	size_t nkeys;
	uint64_t lifetime;
	unsigned mki_len;
	unsigned params;
};

TEST(SdpCrypto, LinesAndTheirVerdicts)
{
	const std::vector<crypto_case> cases = {
		{"plain 80", "1" + S80 + K1, 0, 0, 1, 1, 0, 0, 0},
		{"plain 32", "2 AES_CM_128_HMAC_SHA1_32 inline:" + K1, 0, 0, 2,
		 1, 0, 0, 0},
		{"lifetime as a power", "1" + S80 + K1 + "|2^31", 0, 0, 1, 1,
		 1ull << 31, 0, 0},
		{"lifetime in packets", "1" + S80 + K1 + "|1048576", 0, 0, 1,
		 1, 1048576, 0, 0},
		{"lifetime and MKI", "1" + S80 + K1 + "|2^20|1:4", 0, ENOTSUP,
		 1, 1, 1ull << 20, 4, 0},
		{"MKI alone", "1" + S80 + K1 + "|7:1", 0, ENOTSUP, 1, 1, 0, 1,
		 0},
		{"two keys with MKI",
		 "1" + S80 + K1 + "|2^20|1:4;inline:" + K2 + "|2^20|2:4", 0,
		 ENOTSUP, 1, 2, 1ull << 20, 4, 0},
		{"extra blanks",
		 " \t9 \t AES_CM_128_HMAC_SHA1_80  inline:" + K1 + "  \t", 0,
		 0, 9, 1, 0, 0, 0},
		{"case of names", "1 aes_cm_128_hmac_sha1_80 INLINE:" + K1, 0,
		 0, 1, 1, 0, 0, 0},
		{"largest tag", "999999999" + S80 + K1, 0, 0, 999999999, 1, 0,
		 0, 0},
		{"UNENCRYPTED_SRTCP", "1" + S80 + K1 + " UNENCRYPTED_SRTCP", 0,
		 0, 1, 1, 0, 0, SDP_CRYPTO_UNENCRYPTED_SRTCP},
		{"UNENCRYPTED_SRTP", "1" + S80 + K1 + " UNENCRYPTED_SRTP", 0,
		 ENOTSUP, 1, 1, 0, 0, SDP_CRYPTO_UNENCRYPTED_SRTP},
		{"UNAUTHENTICATED_SRTP",
		 "1" + S80 + K1 + " UNAUTHENTICATED_SRTP", 0, ENOTSUP, 1, 1, 0,
		 0, SDP_CRYPTO_UNAUTHENTICATED_SRTP},
		{"KDR=0 and a window hint", "1" + S80 + K1 + " KDR=0 WSH=128",
		 0, 0, 1, 1, 0, 0, 0},
		{"KDR other than 0", "1" + S80 + K1 + " KDR=4", 0, ENOTSUP, 1,
		 1, 0, 0, SDP_CRYPTO_KDR},
		{"FEC parameters",
		 "1" + S80 + K1 + " FEC_ORDER=SRTP_FEC FEC_KEY=inline:" + K2,
		 0, 0, 1, 1, 0, 0, 0},
		{"unknown optional parameter", "1" + S80 + K1 + " -X_NEW=1", 0,
		 0, 1, 1, 0, 0, 0},
		{"unknown mandatory parameter", "1" + S80 + K1 + " X_NEW=1", 0,
		 ENOTSUP, 1, 1, 0, 0, SDP_CRYPTO_MANDATORY},
		/* Refused as unsupported: well-formed, not ours. */
		{"another suite",
		 "3 AES_256_CM_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREh"
		 "MUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLQ==",
		 ENOTSUP, 0, 3, 0, 0, 0, 0},
		{"an unknown suite", "4 NEW_SUITE_X inline:whatever", ENOTSUP,
		 0, 4, 0, 0, 0, 0},
		{"another key method",
		 "1" + std::string(" AES_CM_128_HMAC_SHA1_80 "
				   "uri:sip-key"),
		 ENOTSUP, 0, 1, 0, 0, 0, 0},
		{"five keys",
		 "1" + S80 + K1 + "|1:1;inline:" + K1 + "|2:1;inline:" + K1 +
			 "|3:1;inline:" + K1 + "|4:1;inline:" + K1 + "|5:1",
		 ENOTSUP, 0, 1, 4, 0, 1, 0},
		/* Invalid. */
		{"empty", "", EINVAL, 0, 0, 0, 0, 0, 0},
		{"tag not a number", "a1" + S80 + K1, EINVAL, 0, 0, 0, 0, 0,
		 0},
		{"tag of ten digits", "1234567890" + S80 + K1, EINVAL, 0, 0, 0,
		 0, 0, 0},
		{"no suite", "1", EINVAL, 0, 1, 0, 0, 0, 0},
		{"no key", "1 AES_CM_128_HMAC_SHA1_80", EINVAL, 0, 1, 0, 0, 0,
		 0},
		{"suite with a dash", "1 AES-CM-128 inline:" + K1, EINVAL, 0,
		 1, 0, 0, 0, 0},
		{"key of 28 bytes",
		 "1" + S80 + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==",
		 EINVAL, 0, 1, 0, 0, 0, 0},
		{"key of 33 bytes",
		 "1" + S80 + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
		 EINVAL, 0, 1, 0, 0, 0, 0},
		{"key one character short", "1" + S80 + K1.substr(1), EINVAL,
		 0, 1, 0, 0, 0, 0},
		{"key outside the alphabet", "1" + S80 + "!" + K1.substr(1),
		 EINVAL, 0, 1, 0, 0, 0, 0},
		{"key in URL-safe base64",
		 "1" + S80 + K2.substr(0, 36) + "f4-B", EINVAL, 0, 1, 0, 0, 0,
		 0},
		{"key padded needlessly", "1" + S80 + K1 + "==", EINVAL, 0, 1,
		 0, 0, 0, 0},
		{"empty key", "1" + S80, EINVAL, 0, 1, 0, 0, 0, 0},
		{"lifetime 2^49", "1" + S80 + K1 + "|2^49", EINVAL, 0, 1, 0, 0,
		 0, 0},
		{"lifetime 0", "1" + S80 + K1 + "|0", EINVAL, 0, 1, 0, 0, 0,
		 0},
		{"lifetime no number", "1" + S80 + K1 + "|2^", EINVAL, 0, 1, 0,
		 0, 0, 0},
		{"lifetime words", "1" + S80 + K1 + "|forever", EINVAL, 0, 1,
		 0, 0, 0, 0},
		{"MKI length 0", "1" + S80 + K1 + "|1:0", EINVAL, 0, 1, 0, 0,
		 0, 0},
		{"MKI length 129", "1" + S80 + K1 + "|1:129", EINVAL, 0, 1, 0,
		 0, 0, 0},
		{"MKI value beyond its length", "1" + S80 + K1 + "|256:1",
		 EINVAL, 0, 1, 0, 0, 0, 0},
		{"MKI before lifetime", "1" + S80 + K1 + "|1:4|2^20", EINVAL,
		 0, 1, 0, 0, 0, 0},
		{"a fourth field", "1" + S80 + K1 + "|2^20|1:4|x", EINVAL, 0,
		 1, 0, 0, 0, 0},
		{"two keys without MKI", "1" + S80 + K1 + ";inline:" + K2,
		 EINVAL, 0, 1, 0, 0, 0, 0},
		{"two MKI lengths",
		 "1" + S80 + K1 + "|1:4;inline:" + K2 + "|2:2", EINVAL, 0, 1,
		 0, 0, 0, 0},
		{"empty key-param", "1" + S80 + K1 + ";", EINVAL, 0, 1, 0, 0,
		 0, 0},
		{"KDR 25", "1" + S80 + K1 + " KDR=25", EINVAL, 0, 1, 0, 0, 0,
		 0},
		{"WSH below 64", "1" + S80 + K1 + " WSH=32", EINVAL, 0, 1, 0,
		 0, 0, 0},
		{"bad FEC_ORDER", "1" + S80 + K1 + " FEC_ORDER=X", EINVAL, 0,
		 1, 0, 0, 0, 0},
		{"control byte in a parameter",
		 "1" + S80 + K1 +
			 " A\x01"
			 "B",
		 EINVAL, 0, 1, 0, 0, 0, 0},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		struct sdp_crypto c;
		int err =
			sdp_crypto_decode(&c, tc.line.data(), tc.line.size());
		EXPECT_EQ(err, tc.err);
		EXPECT_EQ(c.tag, tc.tag);
		if (err) {
			EXPECT_NE(c.why, nullptr);
		}
		if (err == EINVAL)
			continue;
		EXPECT_EQ(c.nkeys, tc.nkeys);
		EXPECT_EQ(c.params, tc.params);
		if (c.nkeys) {
			EXPECT_EQ(c.keys[0].lifetime, tc.lifetime);
			EXPECT_EQ(c.keys[0].mki_len, tc.mki_len);
		}
		if (err)
			continue;
		EXPECT_EQ(sdp_crypto_usable(&c), tc.usable);
		uint8_t want[SDP_CRYPTO_KEY_SALT];
		for (size_t i = 0; i < sizeof(want); ++i)
			want[i] = static_cast<uint8_t>(i);
		EXPECT_EQ(0, memcmp(c.keys[0].key_salt, want, sizeof(want)));
		sdp_crypto_clear(&c);
	}
}

TEST(SdpCrypto, TwoKeysAreReadWithTheirMki)
{
	std::string line =
		"1" + S80 + K1 + "|2^20|1:4;inline:" + K2 + "|2^20|2:4";
	struct sdp_crypto c;
	ASSERT_EQ(0, sdp_crypto_decode(&c, line.data(), line.size()));
	ASSERT_EQ(c.nkeys, 2u);
	EXPECT_EQ(c.keys[0].mki, 1u);
	EXPECT_EQ(c.keys[1].mki, 2u);
	EXPECT_EQ(c.keys[1].key_salt[0], 100);
	EXPECT_EQ(c.keys[1].key_salt[29], 129);
	sdp_crypto_clear(&c);
}

std::string logged;

void capture(int, const char *p, size_t len, void *)
{
	logged.append(p, len);
}

TEST(SdpCrypto, ChoiceTakesTheFirstUsableLineAndLogsNoKey)
{
	/* A base64 key of a usable length in each refused line, so that a
	 * log of any line's text would show one. */
	std::vector<std::string> lines = {
		"x AES_CM_128_HMAC_SHA1_80 inline:" + K2,
		"5 AES_256_CM_HMAC_SHA1_80 inline:" + K2 + K2,
		"6 AES_CM_128_HMAC_SHA1_80 inline:" + K2 + "|2^20|1:4",
		"7 AES_CM_128_HMAC_SHA1_80 inline:" + K2 + " UNENCRYPTED_SRTP",
		"8 AES_CM_128_HMAC_SHA1_32 inline:" + K1,
		"9 AES_CM_128_HMAC_SHA1_80 inline:" + K2,
	};
	std::vector<struct pl> vals;
	for (const auto &l : lines)
		vals.push_back(pl{l.data(), l.size()});

	dbg_init(DBG_DEBUG, DBG_NONE);
	logged.clear();
	dbg_handler_set(capture, nullptr);
	struct sdp_crypto c;
	int err = sdp_crypto_choose(vals.data(), vals.size(), &c, "call-7");
	dbg_handler_set(nullptr, nullptr);

	ASSERT_EQ(err, 0);
	EXPECT_EQ(c.tag, 8u);
	EXPECT_EQ(c.suite, SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32);
	EXPECT_EQ(c.keys[0].key_salt[29], 29);
	sdp_crypto_clear(&c);
	EXPECT_NE(logged.find("call-7"), std::string::npos) << logged;
	EXPECT_NE(logged.find("tag 6 suite 'AES_CM_128_HMAC_SHA1_80'"),
		  std::string::npos)
		<< logged;
	EXPECT_NE(logged.find("AES_256_CM_HMAC_SHA1_80"), std::string::npos);
	EXPECT_EQ(logged.find(K2.substr(0, 12)), std::string::npos) << logged;

	EXPECT_EQ(ENOENT, sdp_crypto_choose(vals.data(), 4, &c, "call-7"));
	EXPECT_EQ(ENOENT, sdp_crypto_choose(nullptr, 0, &c, nullptr));
}

std::string print(const struct sdp_crypto *c)
{
	char buf[256];
	int n = re_snprintf(buf, sizeof(buf), "%H", sdp_crypto_print, c);
	return n < 0 ? std::string() : std::string(buf, size_t(n));
}

TEST(SdpCrypto, WrittenLinesReadBack)
{
	for (auto suite : {SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80,
			   SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32}) {
		struct sdp_crypto offer, again, read;
		ASSERT_EQ(0, sdp_crypto_local(&offer, 3, suite));
		ASSERT_EQ(0, sdp_crypto_local(&again, 3, suite));
		/* Fresh keys: two lines never share one. */
		EXPECT_NE(0,
			  memcmp(offer.keys[0].key_salt,
				 again.keys[0].key_salt, SDP_CRYPTO_KEY_SALT));
		std::string line = print(&offer);
		ASSERT_EQ(line.size(), 2 + 23 + 8 + 40u) << line;
		EXPECT_EQ(line.rfind("3 AES_CM_128_HMAC_SHA1_", 0), 0u);
		ASSERT_EQ(0,
			  sdp_crypto_decode(&read, line.data(), line.size()));
		EXPECT_EQ(0, sdp_crypto_usable(&read));
		EXPECT_EQ(read.tag, 3u);
		EXPECT_EQ(read.suite, suite);
		EXPECT_EQ(0,
			  memcmp(read.keys[0].key_salt, offer.keys[0].key_salt,
				 SDP_CRYPTO_KEY_SALT));

		/* The answer keeps the offer's tag, suite and unencrypted
		 * SRTCP, with a key of its own. */
		read.params |= SDP_CRYPTO_UNENCRYPTED_SRTCP;
		struct sdp_crypto ans, back;
		ASSERT_EQ(0, sdp_crypto_answer(&ans, &read));
		line = print(&ans);
		ASSERT_EQ(0,
			  sdp_crypto_decode(&back, line.data(), line.size()));
		EXPECT_EQ(back.tag, 3u);
		EXPECT_EQ(back.suite, suite);
		EXPECT_EQ(back.params, unsigned(SDP_CRYPTO_UNENCRYPTED_SRTCP));
		EXPECT_NE(0,
			  memcmp(back.keys[0].key_salt, offer.keys[0].key_salt,
				 SDP_CRYPTO_KEY_SALT));

		/* A lifetime and an MKI are written as read. */
		back.keys[0].lifetime = 1u << 20;
		back.keys[0].mki = 5;
		back.keys[0].mki_len = 2;
		line = print(&back);
		EXPECT_NE(line.find("|1048576|5:2 UNENCRYPTED_SRTCP"),
			  std::string::npos)
			<< line;
		ASSERT_EQ(0,
			  sdp_crypto_decode(&read, line.data(), line.size()));
		EXPECT_EQ(read.keys[0].lifetime, 1u << 20);
		EXPECT_EQ(read.keys[0].mki, 5u);
		for (auto *c : {&offer, &again, &read, &ans, &back})
			sdp_crypto_clear(c);
	}
	struct sdp_crypto c;
	EXPECT_EQ(EINVAL, sdp_crypto_local(&c, 1, SDP_CRYPTO_UNSUPPORTED));
	EXPECT_EQ(EINVAL,
		  sdp_crypto_local(&c, 1000000000,
				   SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80));
}

} // namespace
