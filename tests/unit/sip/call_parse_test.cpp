/* The call engine's own reading of SDP, INFO bodies, RFC 4733 events and
 * SIP header values. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>
#include "sip/call_parse.h"

namespace
{

std::string sdp(const std::string &conn, const std::string &mline,
		const std::string &extra = "")
{
	return "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n" + conn +
	       "t=0 0\r\n" + mline + extra;
}

struct sdp_case {
	const char *what;
	std::string body;
	bool reoffer;
	int err;
	int pt;
	bool hold;
};

TEST(SdpCheck, OffersAndTheirVerdicts)
{
	const std::string c = "c=IN IP4 192.0.2.7\r\n";
	const std::string m = "m=audio 4000 RTP/AVP ";
	const std::vector<sdp_case> cases = {
		{"plain PCMU", sdp(c, m + "0 101\r\n"), false, 0, 0, false},
		{"telephone-event first", sdp(c, m + "101 8 0\r\n",
					      "a=rtpmap:101 telephone-event/8000\r\n"),
		 false, 0, 8, false},
		{"dynamic PCMA by rtpmap", sdp(c, m + "96 101\r\n",
					       "a=rtpmap:96 pcma/8000\r\n"),
		 false, 0, 96, false},
		{"static number mapped to another codec",
		 sdp(c, m + "0 8\r\n", "a=rtpmap:0 opus/48000/2\r\n"), false,
		 0, 8, false},
		{"no common audio format", sdp(c, m + "101 9\r\n"), false,
		 EPROTO, 0, false},
		{"audio refused with port 0", sdp(c, "m=audio 0 RTP/AVP 0\r\n"),
		 false, EPROTO, 0, false},
		{"no audio line", sdp(c, "m=video 4000 RTP/AVP 31\r\n"), false,
		 EPROTO, 0, false},
		{"port above 65535", sdp(c, "m=audio 70000 RTP/AVP 0\r\n"),
		 false, EINVAL, 0, false},
		{"port not a number", sdp(c, "m=audio -1 RTP/AVP 0\r\n"), false,
		 EINVAL, 0, false},
		{"payload type above 127", sdp(c, m + "0 128\r\n"), false,
		 EINVAL, 0, false},
		{"payload type not a number", sdp(c, m + "0 x\r\n"), false,
		 EINVAL, 0, false},
		{"multicast", sdp("c=IN IP4 224.0.0.1/16\r\n", m + "0\r\n"),
		 false, EINVAL, 0, false},
		{"multicast without ttl", sdp("c=IN IP4 239.1.1.1\r\n",
					      m + "0\r\n"),
		 false, EINVAL, 0, false},
		{"broadcast", sdp("c=IN IP4 255.255.255.255\r\n", m + "0\r\n"),
		 false, EINVAL, 0, false},
		{"IPv6 multicast", sdp("c=IN IP6 ff02::1\r\n", m + "0\r\n"),
		 false, EINVAL, 0, false},
		{"no connection line", sdp("", m + "0\r\n"), false, EINVAL, 0,
		 false},
		{"host name", sdp("c=IN IP4 pbx.example\r\n", m + "0\r\n"),
		 false, EINVAL, 0, false},
		{"unspecified in a first offer",
		 sdp("c=IN IP4 0.0.0.0\r\n", m + "0\r\n"), false, EINVAL, 0,
		 false},
		{"unspecified IPv6 in a first offer",
		 sdp("c=IN IP6 ::\r\n", m + "0\r\n"), false, EINVAL, 0, false},
		{"unspecified in a re-offer is a hold",
		 sdp("c=IN IP4 0.0.0.0\r\n", m + "0\r\n"), true, 0, 0, true},
		{"media line overrides the session line",
		 sdp("c=IN IP4 0.0.0.0\r\n", m + "0\r\n",
		     "c=IN IP4 192.0.2.9\r\n"),
		 false, 0, 0, false},
		{"bad media line over a good session line",
		 sdp(c, m + "0\r\n", "c=IN IP4 224.1.2.3\r\n"), false, EINVAL,
		 0, false},
		{"IPv6 unicast and bare line feeds",
		 "v=0\nc=IN IP6 2001:db8::1\nm=audio 4000 RTP/AVP 8\n", false,
		 0, 8, false},
		{"rtpmap of a later line does not count",
		 sdp(c, m + "96\r\n",
		     "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 PCMU/8000\r\n"),
		 false, EPROTO, 0, false},
		{"empty body", "", false, EPROTO, 0, false},
	};
	for (const auto &tc : cases) {
		struct sdp_check out = {-1, false};
		int err = sdp_body_check(tc.body.data(), tc.body.size(),
					 tc.reoffer, &out);
		EXPECT_EQ(tc.err, err) << tc.what;
		if (!tc.err && !err) {
			EXPECT_EQ(tc.pt, out.pt) << tc.what;
			EXPECT_EQ(tc.hold, out.hold) << tc.what;
		}
	}
}

TEST(RtpAddr, OnlyUnicastAddressesAreUsable)
{
	const std::vector<std::pair<const char *, bool>> cases = {
		{"192.0.2.1", true},	{"127.0.0.1", true},
		{"0.0.0.0", false},	{"224.0.0.1", false},
		{"239.255.255.255", false}, {"255.255.255.255", false},
		{"2001:db8::1", true},	{"::", false},
		{"ff05::2", false},
	};
	for (const auto &[addr, ok] : cases) {
		struct sa sa;
		ASSERT_EQ(0, sa_set_str(&sa, addr, 4000)) << addr;
		EXPECT_EQ(ok, rtp_addr_usable(&sa)) << addr;
	}
	struct sa sa;
	ASSERT_EQ(0, sa_set_str(&sa, "192.0.2.1", 0));
	EXPECT_FALSE(rtp_addr_usable(&sa)) << "port 0";
}

TEST(RtpUnpad, PaddingWithinThePayloadOnly)
{
	const struct {
		const char *what;
		bool pad;
		std::vector<uint8_t> payload;
		int err;
		size_t left; /* payload after the padding */
	} cases[] = {
		{"no padding", false, {1, 2, 3, 9}, 0, 4},
		{"padding of 2", true, {1, 2, 3, 0, 2}, 0, 3},
		{"all padding", true, {0, 0, 3}, 0, 0},
		{"count over the payload", true, {1, 2, 200}, EBADMSG, 3},
		{"count one over", true, {1, 2, 4}, EBADMSG, 3},
		{"count 0", true, {1, 2, 0}, EBADMSG, 3},
		{"empty payload", true, {}, EBADMSG, 0},
	};
	for (const auto &tc : cases) {
		struct mbuf *mb = mbuf_alloc(16);
		ASSERT_NE(nullptr, mb);
		(void)mbuf_write_u32(mb, 0); /* what came before the payload */
		(void)mbuf_write_mem(mb, tc.payload.data(), tc.payload.size());
		mb->pos = 4;
		EXPECT_EQ(tc.err, rtp_unpad(tc.pad, mb)) << tc.what;
		EXPECT_EQ(tc.left, mbuf_get_left(mb)) << tc.what;
		mem_deref(mb);
	}
}

TEST(DtmfRelay, Bodies)
{
	const std::vector<std::pair<std::string, int>> cases = {
		{"Signal=5\r\nDuration=160\r\n", 5},
		{"Signal= *\r\nDuration= 100\r\n", 10},
		{"Signal=#\nDuration=100", 11},
		{"signal=b\r\nduration=100\r\n", 13},
		{"Signal=5\r\n", -1},
		{"Duration=160\r\n", -1},
		{"Signal=\r\nDuration=160\r\n", -1},
		{"", -1},
	};
	for (const auto &[body, want] : cases) {
		int ev = -1;
		int err = dtmf_relay_decode(body.data(), body.size(), &ev);
		if (want < 0)
			EXPECT_EQ(EBADMSG, err) << body;
		else {
			EXPECT_EQ(0, err) << body;
			EXPECT_EQ(want, ev) << body;
		}
	}
}

/* Feed (event, end, timestamp) packets; the keys told, in order. */
std::vector<int> telev_feed(const std::vector<std::tuple<int, bool, int>> &pk)
{
	struct telev_rx rx = {};
	std::vector<int> out;
	for (const auto &[ev, end, ts] : pk) {
		uint8_t p[4] = {static_cast<uint8_t>(ev),
				static_cast<uint8_t>(end ? 0x8a : 0x0a), 0,
				160};
		int evs[2];
		int k = telev_rx_packet(&rx, p, sizeof(p),
					static_cast<uint32_t>(ts), evs);
		for (int i = 0; i < k; ++i)
			out.push_back(evs[i]);
	}
	return out;
}

TEST(Telev, EachEventIsToldOnceByItsTimestamp)
{
	/* Start packets, then three end packets each. */
	EXPECT_EQ((std::vector<int>{1, 1, 3}),
		  telev_feed({{1, false, 100}, {1, true, 100}, {1, true, 100},
			      {1, true, 100}, {1, false, 900}, {1, true, 900},
			      {3, true, 900 + 0}, {3, false, 1700},
			      {3, true, 1700}}));
	/* Only end packets: the start packets were lost. */
	EXPECT_EQ((std::vector<int>{1, 1, 3, 4}),
		  telev_feed({{1, true, 100}, {1, true, 100}, {1, true, 900},
			      {1, true, 900}, {3, true, 1700}, {4, true, 2500},
			      {4, true, 2500}}));
	/* An event whose end packets were all lost is told when the next
	 * one begins, and not again. */
	EXPECT_EQ((std::vector<int>{7, 8}),
		  telev_feed({{7, false, 100}, {7, false, 100}, {8, false, 900},
			      {8, true, 900}, {8, true, 900}}));
	/* A late end packet of an event already overtaken by a newer one
	 * is not told again. */
	EXPECT_EQ((std::vector<int>{1, 2}),
		  telev_feed({{1, false, 100}, {2, false, 900}, {1, true, 100},
			      {2, true, 900}}));
	/* Timestamps wrap. */
	EXPECT_EQ((std::vector<int>{5, 6}),
		  telev_feed({{5, true, -800}, {6, true, 0}, {5, true, -800}}));
	/* Not events: too short, or a code that names no key. */
	struct telev_rx rx = {};
	int evs[2];
	const uint8_t big[4] = {16, 0x80, 0, 160};
	EXPECT_LT(telev_rx_packet(&rx, big, 4, 1, evs), 0);
	EXPECT_LT(telev_rx_packet(&rx, big, 3, 1, evs), 0);
}

TEST(SipHeaders, ContentLengthMustBeASmallDecimal)
{
	const std::vector<std::pair<const char *, bool>> cases = {
		{"0", true},	     {"1234", true},	  {"999999999", true},
		{"4294967296", false}, {"18446744073709551616", false},
		{"-1", false},	     {"0x10", false},	  {"", false},
		{"12 ", false},	     {"+5", false},
	};
	for (const auto &[text, ok] : cases) {
		struct pl pl;
		pl_set_str(&pl, text);
		EXPECT_EQ(ok, sip_clen_valid(&pl)) << text;
	}
}

TEST(SipHeaders, Rfc2543BranchMatchesTheTransaction)
{
	struct pl ruri, tag, cid, via, other;
	pl_set_str(&ruri, "sip:100@192.0.2.1");
	pl_set_str(&tag, "abc");
	pl_set_str(&cid, "call-1");
	pl_set_str(&via, "SIP/2.0/UDP 192.0.2.2:5060");
	pl_set_str(&other, "call-2");
	char a[64], b[64], c[64];
	ASSERT_EQ(0, sip_rfc2543_branch(a, sizeof(a), &ruri, &tag, &cid, 1,
					&via));
	ASSERT_EQ(0, sip_rfc2543_branch(b, sizeof(b), &ruri, &tag, &cid, 1,
					&via));
	ASSERT_EQ(0, sip_rfc2543_branch(c, sizeof(c), &ruri, &tag, &other, 1,
					&via));
	EXPECT_STREQ(a, b);
	EXPECT_STRNE(a, c);
	EXPECT_EQ(0, std::strncmp(a, "rfc2543.", 8));
}

TEST(SipHeaders, MaxForwardsLeavesHopsUpToTheCap)
{
	const std::vector<std::pair<const char *, int>> cases = {
		{"0", 0},
		{"1", 1},
		{" 69 ", 69},
		{"70", 70},
		{"255", 70},
		{"4294967295", 70},
		{"99999999999", 70},
		{"", 70},
		{"-1", 70},
		{"x", 70},
	};
	for (const auto &[text, hops] : cases) {
		struct pl pl;
		pl_set_str(&pl, text);
		EXPECT_EQ(hops, sip_maxfwd_value(&pl, 70)) << text;
	}
	EXPECT_EQ(70, sip_maxfwd_value(nullptr, 70));
}

/* Frame a stream the way the stream transports do: decode, then take the
 * announced body; what follows is the next message. The lengths of the
 * messages read, -1 for one marked bad (the connection ends there). */
std::vector<int> frame(const std::string &stream)
{
	std::vector<int> out;
	struct mbuf *mb = mbuf_alloc(stream.size() + 128);
	(void)mbuf_write_str(mb, stream.c_str());
	mb->pos = 0;
	while (mbuf_get_left(mb)) {
		struct sip_msg *msg = nullptr;
		bool bad = false;
		size_t start = mb->pos;
		if (sip_msg_decode_framed(sip_msg_decode, &msg, mb, &bad))
			break;
		size_t clen = pl_u32(&msg->clen);
		mem_deref(msg);
		if (mbuf_get_left(mb) < clen)
			break;
		mb->pos += clen;
		out.push_back(bad ? -1 : static_cast<int>(mb->pos - start));
		if (bad)
			break;
	}
	mem_deref(mb);
	return out;
}

std::string options(const std::string &via, const std::string &clens,
		    const std::string &body = "")
{
	return "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\n" + via +
	       "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\n"
	       "Call-ID: x\r\nCSeq: 1 OPTIONS\r\n" +
	       clens + "\r\n" + body;
}

TEST(SipFraming, ContentLengthsMustAgree)
{
	const std::string via =
		"Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKa\r\n";
	const std::string inner = options(via, "Content-Length: 0\r\n");
	const std::string n = std::to_string(inner.size());
	const int one =
		static_cast<int>(options(via, "Content-Length: 0\r\n").size());
	const std::vector<
		std::tuple<const char *, std::string, std::vector<int>>>
		cases = {
			{"one", "Content-Length: 0\r\n", {one, one}},
			{"same twice",
			 "Content-Length: " + n + "\r\nl: 0" + n + "\r\n",
			 {-2}},
			{"first says none",
			 "Content-Length: 0\r\nl: " + n + "\r\n",
			 {-1}},
			{"last says none",
			 "Content-Length: " + n + "\r\nContent-Length: 0\r\n",
			 {-1}},
		};
	for (const auto &[what, clens, want] : cases) {
		std::string body =
			clens.find(n) != std::string::npos ? inner : "";
		std::string msg = options(via, clens, body);
		std::vector<int> got = frame(msg + inner);
		std::vector<int> expect = want;
		/* -2: the whole first message, body included, then the next.
		 */
		if (expect == std::vector<int>{-2})
			expect = {static_cast<int>(msg.size()), one};
		EXPECT_EQ(expect, got) << what;
	}
}

TEST(SipFraming, BranchlessViaWaitsForTheRestOfItsHeader)
{
	const std::string msg = options("Via: SIP/2.0/TCP 127.0.0.1:5999\r\n",
					"Content-Length: 0\r\n");
	for (size_t cut :
	     {size_t{40}, size_t{80}, msg.size() - 2, msg.size()}) {
		struct mbuf *mb = mbuf_alloc(msg.size() + 128);
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(msg.data()),
			cut);
		mb->pos = 0;
		struct sip_msg *m = nullptr;
		bool bad = true;
		int err = sip_msg_decode_framed(sip_msg_decode, &m, mb, &bad);
		if (cut < msg.size()) {
			EXPECT_EQ(ENODATA, err) << cut;
		} else {
			ASSERT_EQ(0, err);
			EXPECT_FALSE(bad);
			EXPECT_TRUE(pl_isset(&m->via.branch));
		}
		mem_deref(m);
		mem_deref(mb);
	}
}
} /* namespace */
