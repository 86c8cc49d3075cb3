/* A leg's SRTP: two ends keyed by one offer and answer protect for each
 * other, and what must not pass (tampered, replayed, foreign-keyed,
 * cleartext) is dropped and counted. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include <string>
#include <vector>
#include "call/call_srtp.h"
#include "cxx/ref.h"
#include "sip/libre_check.h"
#include "sip/sdp_crypto.h"

namespace
{

using bytes = std::vector<uint8_t>;

std::string print(const struct sdp_crypto *c)
{
	char buf[256];
	int n = re_snprintf(buf, sizeof(buf), "%H", sdp_crypto_print, c);
	return n < 0 ? std::string() : std::string(buf, size_t(n));
}

/* Both ends of one SDES exchange, each as its SDP lines say. */
struct exchange {
	struct sdp_crypto offerer_own, offerer_heard;
	struct sdp_crypto answerer_own, answerer_heard;
	cxx::ref<struct call_srtp> offerer, answerer;

	exchange(enum sdp_crypto_suite suite, uint64_t lifetime = 0)
	{
		EXPECT_EQ(0, sdp_crypto_local(&offerer_own, 1, suite));
		offerer_own.keys[0].lifetime = lifetime;
		/* The answerer reads the offer's lines and picks one. */
		std::string o = print(&offerer_own);
		std::string other = "2 AES_256_CM_HMAC_SHA1_80 inline:x";
		struct pl lines[2] = {{other.data(), other.size()},
				      {o.data(), o.size()}};
		EXPECT_EQ(0,
			  sdp_crypto_choose(lines, 2, &answerer_heard, "t"));
		EXPECT_EQ(0,
			  sdp_crypto_answer(&answerer_own, &answerer_heard));
		std::string a = print(&answerer_own);
		EXPECT_EQ(0, sdp_crypto_decode(&offerer_heard, a.data(),
					       a.size()));
		EXPECT_EQ(0, call_srtp_alloc(offerer.out(), &offerer_own,
					     &offerer_heard));
		EXPECT_EQ(0, call_srtp_alloc(answerer.out(), &answerer_own,
					     &answerer_heard));
	}
	~exchange()
	{
		for (auto *c : {&offerer_own, &offerer_heard, &answerer_own,
				&answerer_heard})
			sdp_crypto_clear(c);
	}
};

bytes rtp_packet(uint16_t seq, uint8_t fill = 0xd5)
{
	bytes p = {0x80,
		   0x00,
		   uint8_t(seq >> 8),
		   uint8_t(seq),
		   0,
		   0,
		   1,
		   0x40,
		   0x12,
		   0x34,
		   0x56,
		   0x78};
	p.resize(12 + 160, fill);
	return p;
}

/* A receiver report with one block: 32 bytes. */
bytes rtcp_packet()
{
	bytes p = {0x81, 201, 0, 7, 0x12, 0x34, 0x56, 0x78};
	p.resize(32, 0x11);
	return p;
}

cxx::ref<struct mbuf> buf_of(const bytes &p)
{
	cxx::ref<struct mbuf> mb{mbuf_alloc(p.size() + 32)};
	EXPECT_EQ(0, mbuf_write_mem(mb.get(), p.data(), p.size()));
	mb.get()->pos = 0;
	return mb;
}

bytes bytes_of(const struct mbuf *mb)
{
	return bytes(mb->buf + mb->pos, mb->buf + mb->end);
}

using srtp_fn = int(struct call_srtp *, struct mbuf *);

/* p protected by from, the wire's bytes. */
bytes sent(struct call_srtp *from, srtp_fn *protect, const bytes &p)
{
	auto mb = buf_of(p);
	EXPECT_EQ(0, protect(from, mb.get()));
	return bytes_of(mb.get());
}

/* The wire's bytes unprotected by to: 0 and the packet, or the error. */
int received(struct call_srtp *to, srtp_fn *unprotect, const bytes &w,
	     bytes *out = nullptr)
{
	auto mb = buf_of(w);
	int err = unprotect(to, mb.get());
	if (!err && out)
		*out = bytes_of(mb.get());
	return err;
}

uint64_t drops(struct call_srtp *s, enum call_srtp_drop d)
{
	return call_srtp_dropped(s, d);
}

class CallSrtp : public testing::TestWithParam<enum sdp_crypto_suite>
{
};

TEST_P(CallSrtp, RoundTripBothWaysAndDrops)
{
	exchange x(GetParam());
	ASSERT_TRUE(x.offerer.get() && x.answerer.get());
	const size_t tag =
		GetParam() == SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80 ? 10 : 4;

	/* RTP both ways: encrypted on the wire, the same bytes after. */
	for (uint16_t seq = 1000; seq < 1010; ++seq) {
		bytes p = rtp_packet(seq);
		bytes w = sent(x.offerer.get(), call_srtp_protect, p);
		ASSERT_EQ(w.size(), p.size() + tag);
		EXPECT_EQ(0, memcmp(w.data(), p.data(), 12)); /* header */
		EXPECT_NE(0, memcmp(w.data() + 12, p.data() + 12, 160));
		bytes got;
		ASSERT_EQ(0, received(x.answerer.get(), call_srtp_unprotect, w,
				      &got));
		EXPECT_EQ(got, p);
		w = sent(x.answerer.get(), call_srtp_protect, p);
		ASSERT_EQ(0, received(x.offerer.get(), call_srtp_unprotect, w,
				      &got));
		EXPECT_EQ(got, p);
	}

	/* A flipped payload bit fails its tag; the packet itself, sent
	 * afterwards, still passes. */
	bytes w = sent(x.offerer.get(), call_srtp_protect, rtp_packet(1010));
	bytes bad = w;
	bad[40] ^= 0x01;
	EXPECT_EQ(EAUTH, received(x.answerer.get(), call_srtp_unprotect, bad));
	EXPECT_EQ(drops(x.answerer.get(), CALL_SRTP_DROP_AUTH), 1u);
	EXPECT_EQ(0, received(x.answerer.get(), call_srtp_unprotect, w));

	/* The same packet again is a replay, and so is one older than the
	 * window of 64 packets. */
	EXPECT_EQ(EALREADY,
		  received(x.answerer.get(), call_srtp_unprotect, w));
	bytes old = sent(x.offerer.get(), call_srtp_protect, rtp_packet(1011));
	for (uint16_t seq = 1012; seq < 1100; ++seq)
		ASSERT_EQ(0, received(x.answerer.get(), call_srtp_unprotect,
				      sent(x.offerer.get(), call_srtp_protect,
					   rtp_packet(seq))));
	EXPECT_EQ(EALREADY,
		  received(x.answerer.get(), call_srtp_unprotect, old));
	EXPECT_EQ(drops(x.answerer.get(), CALL_SRTP_DROP_REPLAY), 2u);

	/* Too short to hold a tag, or no RTP at all. */
	EXPECT_NE(0, received(x.answerer.get(), call_srtp_unprotect,
			      bytes(w.begin(), w.begin() + 12)));
	EXPECT_NE(0,
		  received(x.answerer.get(), call_srtp_unprotect, bytes(5)));
	EXPECT_EQ(drops(x.answerer.get(), CALL_SRTP_DROP_OTHER), 2u);

	/* SRTCP: index, E flag and an 80-bit tag for either suite (RFC
	 * 3711, 7.5), and the same checks. */
	bytes r = rtcp_packet();
	bytes rw = sent(x.answerer.get(), call_srtcp_protect, r);
	ASSERT_EQ(rw.size(), r.size() + 4 + 10);
	EXPECT_NE(0, memcmp(rw.data() + 8, r.data() + 8, 24));
	bytes got;
	ASSERT_EQ(0,
		  received(x.offerer.get(), call_srtcp_unprotect, rw, &got));
	EXPECT_EQ(got, r);
	EXPECT_EQ(EALREADY,
		  received(x.offerer.get(), call_srtcp_unprotect, rw));
	rw = sent(x.answerer.get(), call_srtcp_protect, r);
	rw[20] ^= 0x80;
	EXPECT_EQ(EAUTH, received(x.offerer.get(), call_srtcp_unprotect, rw));
	EXPECT_EQ(drops(x.offerer.get(), CALL_SRTP_DROP_AUTH), 1u);
	EXPECT_EQ(drops(x.offerer.get(), CALL_SRTP_DROP_REPLAY), 1u);

	/* RTP under the other end's key reads as forged. */
	bytes mine = sent(x.answerer.get(), call_srtp_protect, rtp_packet(7));
	EXPECT_EQ(EAUTH,
		  received(x.answerer.get(), call_srtp_unprotect, mine));
}

TEST_P(CallSrtp, KeyOfAnotherExchangeIsRefused)
{
	exchange x(GetParam()), y(GetParam());
	bytes w = sent(x.offerer.get(), call_srtp_protect, rtp_packet(1));
	EXPECT_EQ(EAUTH, received(y.answerer.get(), call_srtp_unprotect, w));
	EXPECT_EQ(0, received(x.answerer.get(), call_srtp_unprotect, w));
	EXPECT_EQ(drops(y.answerer.get(), CALL_SRTP_DROP_AUTH), 1u);
}

TEST_P(CallSrtp, KeyLifetimeEndsProtection)
{
	exchange x(GetParam(), 2);
	bytes w1 = sent(x.offerer.get(), call_srtp_protect, rtp_packet(1));
	bytes w2 = sent(x.offerer.get(), call_srtp_protect, rtp_packet(2));
	auto mb = buf_of(rtp_packet(3));
	EXPECT_EQ(EKEYEXPIRED, call_srtp_protect(x.offerer.get(), mb.get()));
	/* The far end holds our key to the lifetime we wrote. */
	EXPECT_EQ(0, received(x.answerer.get(), call_srtp_unprotect, w1));
	EXPECT_EQ(0, received(x.answerer.get(), call_srtp_unprotect, w2));
	EXPECT_EQ(EKEYEXPIRED,
		  received(x.answerer.get(), call_srtp_unprotect, w2));
	EXPECT_EQ(drops(x.answerer.get(), CALL_SRTP_DROP_OTHER), 1u);
}

/* A packet of ssrc with a tag that is not the far end's. */
bytes forged(uint32_t ssrc, uint16_t seq)
{
	bytes p = rtp_packet(seq, 0x5a);
	p[8] = uint8_t(ssrc >> 24);
	p[9] = uint8_t(ssrc >> 16);
	p[10] = uint8_t(ssrc >> 8);
	p[11] = uint8_t(ssrc);
	p.resize(p.size() + 10, 0xee);
	return p;
}

TEST_P(CallSrtp, ForgedPacketsLeaveTheStreamAlone)
{
	if (!libre_verified())
		GTEST_SKIP() << "another libre: its streams are its own";
	exchange x(GetParam());
	auto send = [&](uint16_t seq) {
		return received(x.answerer.get(), call_srtp_unprotect,
				sent(x.offerer.get(), call_srtp_protect,
				     rtp_packet(seq)));
	};
	for (uint16_t seq = 40000; seq < 40010; ++seq)
		ASSERT_EQ(0, send(seq));
	/* Half the sequence space behind would pass for a roll-over, were
	 * it taken before its tag was checked. */
	EXPECT_EQ(EAUTH, received(x.answerer.get(), call_srtp_unprotect,
				  forged(0x12345678, 1000)));
	EXPECT_EQ(0, send(40010));
	EXPECT_EQ(0, send(40011));

	/* Streams of strangers' sources are not kept: the far end's next
	 * source still finds room. */
	for (uint32_t ssrc = 1; ssrc <= 16; ++ssrc)
		EXPECT_EQ(EAUTH,
			  received(x.answerer.get(), call_srtp_unprotect,
				   forged(ssrc, 5)));
	bytes p = rtp_packet(9);
	p[11] = 0x79; /* another SSRC */
	EXPECT_EQ(0, received(x.answerer.get(), call_srtp_unprotect,
			      sent(x.offerer.get(), call_srtp_protect, p)));
	EXPECT_EQ(drops(x.answerer.get(), CALL_SRTP_DROP_AUTH), 17u);

	/* A real roll-over still counts. */
	for (uint32_t seq = 65530; seq < 65546; ++seq)
		ASSERT_EQ(0, send(uint16_t(seq))) << seq;
	EXPECT_NE(0, received(x.answerer.get(), call_srtp_unprotect,
			      forged(0x12345678, 50000)));
	EXPECT_EQ(0, send(10));
}

INSTANTIATE_TEST_SUITE_P(Suites, CallSrtp,
			 testing::Values(SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80,
					 SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32));

/* A peer on libre's srtp as it is, keyed with the offerer's key. */
cxx::ref<struct srtp> peer(const struct sdp_crypto *c, enum srtp_suite suite,
			   int flags)
{
	cxx::ref<struct srtp> s;
	EXPECT_EQ(0, srtp_alloc(s.out(), suite, c->keys[0].key_salt,
				SDP_CRYPTO_KEY_SALT, flags));
	return s;
}

TEST(CallSrtcp, ShortTagsOfThe32BitSuiteAreLearned)
{
	exchange x(SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32);
	/* The offerer's end tags SRTCP with 32 bits, as RTP. */
	auto far = peer(&x.offerer_own, SRTP_AES_CM_128_HMAC_SHA1_32, 0);
	auto back = peer(&x.answerer_own, SRTP_AES_CM_128_HMAC_SHA1_32, 0);
	bytes r = rtcp_packet();
	auto mb = buf_of(r);
	ASSERT_EQ(0, srtcp_encrypt(far.get(), mb.get()));
	bytes w = bytes_of(mb.get());
	ASSERT_EQ(w.size(), r.size() + 4 + 4);
	bytes got;
	ASSERT_EQ(0,
		  received(x.answerer.get(), call_srtcp_unprotect, w, &got));
	EXPECT_EQ(got, r);

	/* The answer goes back as short, and that end reads it. */
	bytes ours = sent(x.answerer.get(), call_srtcp_protect, r);
	ASSERT_EQ(ours.size(), r.size() + 4 + 4);
	mb = buf_of(ours);
	ASSERT_EQ(0, srtcp_decrypt(back.get(), mb.get()));
	EXPECT_EQ(bytes_of(mb.get()), r);

	/* Learned once, the other length is no longer taken. */
	auto longer = peer(&x.offerer_own, SRTP_AES_CM_128_HMAC_SHA1_80, 0);
	mb = buf_of(r);
	ASSERT_EQ(0, srtcp_encrypt(longer.get(), mb.get()));
	EXPECT_EQ(EAUTH, received(x.answerer.get(), call_srtcp_unprotect,
				  bytes_of(mb.get())));
}

TEST(CallSrtcp, CleartextRtcpNotAgreedIsDropped)
{
	exchange x(SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80);
	auto far = peer(&x.offerer_own, SRTP_AES_CM_128_HMAC_SHA1_80,
			SRTP_UNENCRYPTED_SRTCP);
	bytes r = rtcp_packet();
	auto mb = buf_of(r);
	ASSERT_EQ(0, srtcp_encrypt(far.get(), mb.get()));
	EXPECT_EQ(EPROTO, received(x.answerer.get(), call_srtcp_unprotect,
				   bytes_of(mb.get())));
	EXPECT_EQ(drops(x.answerer.get(), CALL_SRTP_DROP_OTHER), 1u);
}

TEST(CallSrtpAlloc, LinesThatCannotBeHonouredMakeNoContext)
{
	struct sdp_crypto a, b;
	ASSERT_EQ(0,
		  sdp_crypto_local(&a, 1, SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80));
	ASSERT_EQ(0,
		  sdp_crypto_local(&b, 1, SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32));
	cxx::ref<struct call_srtp> s;
	EXPECT_EQ(EINVAL, call_srtp_alloc(s.out(), &a, &b)); /* two suites */
	b = a;
	b.keys[0].mki_len = 4;
	EXPECT_EQ(ENOTSUP, call_srtp_alloc(s.out(), &a, &b));
	EXPECT_EQ(nullptr, s.get());
	sdp_crypto_clear(&a);
	sdp_crypto_clear(&b);
}

} // namespace
