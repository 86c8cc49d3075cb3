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
#include "websock.h"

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
	// The rows also fix where a value ends: "a b" stops at the space and "%41#frag" at the '#',
	// with %41 left undecoded. An empty value counts as not found, and a name must match whole, so
	// "my_client_id" is no hit.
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
	// The whole text must be a number, with an optional minus sign. Nine digits convert but ten
	// give 0, so a result of 0 can mean either a real zero or refused text.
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

// The declared len and the body bytes actually appended are independent, so a test can announce a
// huge payload without sending it. The body is plain filler and is not masked even when a key is
// added.
std::vector<uint8_t> frame(uint8_t op, bool mask, uint64_t len, size_t body)
{
	std::vector<uint8_t> f{op};
	uint8_t m = mask ? 0x80 : 0;
	// The shortest length form is chosen. 125 fits in the second byte, 1000 becomes 126, 03, E8,
	// and 70000 takes 127 plus eight bytes, high byte first.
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
	// Separate scanners, because each keeps its position in the stream between feeds.
	cxx::ws_frame_scan whole, bytewise;
	int a = whole.feed(bytes.data(), bytes.size(), max);
	int b = 0;
	// Only the last result is kept, so a refusal partway through must persist to the end for the
	// two verdicts to agree.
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
	// The limit is inclusive: 1000 passes and 1001 does not. The refused frames carry no body, so
	// the header alone must decide.
	EXPECT_EQ(scan(frame(0x81, true, 1000, 1000), 1000), 0);
	EXPECT_EQ(scan(frame(0x81, true, 1001, 0), 1000), EOVERFLOW);
	EXPECT_EQ(scan(frame(0x82, false, 70000, 0), 65536), EOVERFLOW);
	// The length is 2^64 - 4, so adding the four mask bytes in 64 bits would wrap to 0 and look
	// small.
	EXPECT_EQ(scan(frame(0x81, true, ~uint64_t{0} - 3, 0), 1000),
		  EOVERFLOW);
	// A ping of 125 bytes passes even with a limit of 10, while 126 is a protocol error even under
	// a limit of 1000.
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
	// This frame would pass on a fresh scanner, so the error can only come from the earlier
	// refusal.
	auto ok = frame(0x81, true, 1, 1);
	EXPECT_EQ(s.feed(ok.data(), ok.size(), 100), EOVERFLOW);
}

} /* namespace */
