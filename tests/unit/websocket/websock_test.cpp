/*
 * The WebSocket server's reading of outside input: the "/ws" query and the
 * frame headers that decide whether a connection is cut.
 */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include <string>
#include <vector>
#include "cxx/ws_frame.h"
#include "websocket/websock.h"

namespace
{

std::string param(const char *query, const char *name)
{
	struct pl q;
	pl_set_str(&q, query);
	struct pl v = PL_INIT;
	if (websock_query_param(&q, name, &v))
		return "<none>";
	return std::string(v.p, v.l);
}

TEST(websock, query_params)
{
	struct {
		const char *query, *id, *channel;
	} cases[] = {
		{"?;client_id=a;channel=1", "a", "1"},
		{"?client_id=a&channel=2", "a", "2"},
		{"?client_id=a;channel=2", "a", "2"},
		{"?x=1;client_id=a b", "a", "<none>"},
		/* the SIP style wins, and there '&' belongs to the value */
		{"?client_id=f&x=1;client_id=s&t", "s&t", "<none>"},
		{"?;client_id=;channel=", "<none>", "<none>"},
		{"?client_id=&channel=", "<none>", "<none>"},
		{"?my_client_id=a&xchannel=1", "<none>", "<none>"},
		{"", "<none>", "<none>"},
		{"?", "<none>", "<none>"},
		{"?&&;;==", "<none>", "<none>"},
		{"?client_id=%41#frag", "%41", "<none>"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(param(c.query, "client_id"), c.id) << c.query;
		EXPECT_EQ(param(c.query, "channel"), c.channel) << c.query;
	}
}

TEST(websock, channel_numbers)
{
	struct {
		const char *text;
		int num;
	} cases[] = {
		{"0", 0},	   {"1", 1},
		{"2", 2},	   {"5", 5},
		{"-3", -3},	   {"x1", 0},
		{"1x", 0},	   {"", 0},
		{"-", 0},	   {"123456789", 123456789},
		{"1234567890", 0},
	};
	for (const auto &c : cases) {
		struct pl v;
		pl_set_str(&v, c.text);
		EXPECT_EQ(websock_channel_num(&v), c.num) << c.text;
	}
	EXPECT_EQ(websock_channel_num(nullptr), 0);
}

std::vector<uint8_t> frame(uint8_t op, bool mask, uint64_t len, size_t body)
{
	std::vector<uint8_t> f{op};
	uint8_t m = mask ? 0x80 : 0;
	if (len < 126) {
		f.push_back(m | static_cast<uint8_t>(len));
	} else if (len <= 0xffff) {
		f.push_back(m | 126);
		f.push_back(static_cast<uint8_t>(len >> 8));
		f.push_back(static_cast<uint8_t>(len));
	} else {
		f.push_back(m | 127);
		for (int i = 7; i >= 0; --i)
			f.push_back(static_cast<uint8_t>(len >> (8 * i)));
	}
	if (mask)
		f.insert(f.end(), {1, 2, 3, 4});
	f.insert(f.end(), body, 'x');
	return f;
}

/* The verdict on a stream fed whole and fed one byte at a time. */
int scan(const std::vector<uint8_t> &bytes, uint64_t max)
{
	cxx::ws_frame_scan whole, bytewise;
	int a = whole.feed(bytes.data(), bytes.size(), max);
	int b = 0;
	for (uint8_t c : bytes)
		b = bytewise.feed(&c, 1, max);
	EXPECT_EQ(a, b);
	return a;
}

TEST(websock, frame_limits)
{
	auto cat = [](std::vector<std::vector<uint8_t>> parts) {
		std::vector<uint8_t> all;
		for (auto &p : parts)
			all.insert(all.end(), p.begin(), p.end());
		return all;
	};
	EXPECT_EQ(scan(frame(0x81, true, 1000, 1000), 1000), 0);
	EXPECT_EQ(scan(frame(0x81, true, 1001, 0), 1000), EOVERFLOW);
	EXPECT_EQ(scan(frame(0x82, false, 70000, 0), 65536), EOVERFLOW);
	EXPECT_EQ(scan(frame(0x81, true, ~uint64_t{0} - 3, 0), 1000),
		  EOVERFLOW);
	EXPECT_EQ(scan(frame(0x89, true, 125, 125), 10), 0);
	EXPECT_EQ(scan(frame(0x89, true, 126, 0), 1000), EPROTO);
	/* Payload bytes are skipped, not read as headers; the second frame
	 * is judged by its own header. */
	EXPECT_EQ(scan(cat({frame(0x01, true, 300, 300),
			    frame(0x80, true, 300, 300)}),
		       300),
		  0);
	EXPECT_EQ(
		scan(cat({frame(0x81, true, 2, 2), frame(0x81, true, 301, 0)}),
		     300),
		EOVERFLOW);
	/* Once refused, always refused. */
	cxx::ws_frame_scan s;
	auto big = frame(0x81, true, 5000, 0);
	EXPECT_EQ(s.feed(big.data(), big.size(), 100), EOVERFLOW);
	auto ok = frame(0x81, true, 1, 1);
	EXPECT_EQ(s.feed(ok.data(), ok.size(), 100), EOVERFLOW);
}

TEST(websock, control_frame_rules)
{
	/* A control frame must be whole (FIN set) and at most 125 bytes;
	 * data frames may be fragments. */
	const struct {
		uint8_t first;
		uint64_t len;
		int verdict;
	} cases[] = {
		{0x89, 0, 0},	   {0x8a, 125, 0},	{0x88, 2, 0},
		{0x09, 0, EPROTO}, {0x0a, 4, EPROTO},	{0x08, 2, EPROTO},
		{0x0f, 0, EPROTO}, {0x89, 126, EPROTO}, {0x01, 10, 0},
		{0x00, 10, 0},	   {0x02, 10, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(scan(frame(c.first, true, c.len, c.len), 1000),
			  c.verdict)
			<< int(c.first) << " " << c.len;
	cxx::ws_frame_scan s;
	auto f = frame(0x09, true, 3, 3);
	EXPECT_EQ(s.feed(f.data(), f.size(), 1000), EPROTO);
	EXPECT_STREQ(s.why(), "fragmented control frame");
}

TEST(websock, ping_bound_and_whole_frames)
{
	cxx::ws_frame_scan s;
	auto ping = frame(0x89, true, 1, 1);
	auto text = frame(0x81, true, 4, 4);
	/* Three pings a second are allowed, at any time of it. */
	for (uint64_t t : {0, 10, 999, 1000, 1500, 1999, 2600})
		EXPECT_EQ(s.feed(ping.data(), ping.size(), 100, t, 3), 0) << t;
	EXPECT_EQ(s.feed(text.data(), text.size(), 100, 2601, 3), 0);
	EXPECT_EQ(s.frames(), 8u);
	/* A frame counts once its last byte is in. */
	EXPECT_EQ(s.feed(text.data(), text.size() - 1, 100, 2602, 3), 0);
	EXPECT_EQ(s.frames(), 8u);
	EXPECT_EQ(s.feed(&text.back(), 1, 100, 2603, 3), 0);
	EXPECT_EQ(s.frames(), 9u);
	EXPECT_EQ(s.feed(ping.data(), ping.size(), 100, 2700, 3), 0);
	EXPECT_EQ(s.feed(ping.data(), ping.size(), 100, 2750, 3), 0);
	EXPECT_EQ(s.feed(ping.data(), ping.size(), 100, 2800, 3), EBUSY);
	EXPECT_STREQ(s.why(), "too many pings");
	/* Without a bound, pings are only counted as frames. */
	cxx::ws_frame_scan free;
	for (int i = 0; i < 100; ++i)
		EXPECT_EQ(free.feed(ping.data(), ping.size(), 100, 5, 0), 0);
	EXPECT_EQ(free.frames(), 100u);
}

} /* namespace */
