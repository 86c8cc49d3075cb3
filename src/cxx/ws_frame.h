/*
 * Follows the frame headers of a received WebSocket byte stream (RFC 6455
 * section 5.2) as it arrives in pieces of any size, so that a frame that
 * announces more payload than the switch takes is refused from its header,
 * before any of it is buffered. libre's decoder adds a 64-bit length to
 * the mask size without an overflow check: a header announcing nearly
 * 2^64 bytes makes it unmask far past its buffer, so no such header may
 * ever reach it. It also holds each client to the rules for control
 * frames (RFC 6455 section 5.5: at most 125 bytes, never fragmented),
 * bounds the pings a client may send, each of which libre answers, and
 * counts the frames that have arrived whole, which is how the server tells
 * a live client from an idle one. Pure state, no allocation: the caller
 * gives the clock.
 */
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace cxx
{

class ws_frame_scan
{
public:
	/* Take the next received bytes, at now_ms on the caller's clock. 0
	 * while every frame is allowed; EOVERFLOW for a data frame with more
	 * than max payload bytes; EPROTO for a control frame over 125 bytes
	 * or one without FIN; EBUSY for a ping beyond max_pings within one
	 * second (0: no bound). An error sticks; why() tells it. */
	int feed(const uint8_t *p, size_t n, uint64_t max, uint64_t now_ms = 0,
		 unsigned max_pings = 0)
	{
		while (n && !err_) {
			if (left_) {
				uint64_t k = left_ < n ? left_ : n;
				left_ -= k;
				p += k;
				n -= static_cast<size_t>(k);
				if (!left_)
					++frames_;
				continue;
			}
			hdr_[have_++] = *p++;
			--n;
			if (have_ < header_size())
				continue;
			have_ = 0;
			check(payload_len(), max, now_ms, max_pings);
			if (!err_ && !left_)
				++frames_;
		}
		return err_;
	}

	/* Frames received whole so far. */
	uint64_t frames() const { return frames_; }

	/* What the sticking error is about, for the log. */
	const char *why() const { return why_; }

private:
	static constexpr uint8_t OP_PING = 0x9;

	/* Judge a frame by its complete header. */
	void check(uint64_t len, uint64_t max, uint64_t now_ms,
		   unsigned max_pings)
	{
		left_ = len;
		if (!(hdr_[0] & 0x08)) {
			if (len > max)
				fail(EOVERFLOW, "message over the size limit");
			return;
		}
		if (len > 125) {
			fail(EPROTO, "control frame over 125 bytes");
			return;
		}
		if (!(hdr_[0] & 0x80)) {
			fail(EPROTO, "fragmented control frame");
			return;
		}
		if ((hdr_[0] & 0x0f) != OP_PING || !max_pings)
			return;
		if (!pings_ || now_ms - window_ms_ >= 1000) {
			window_ms_ = now_ms;
			pings_ = 0;
		}
		if (++pings_ > max_pings)
			fail(EBUSY, "too many pings");
	}

	void fail(int err, const char *why)
	{
		err_ = err;
		why_ = why;
	}

	/* Bytes of the header being read, once its second byte is in. */
	size_t header_size() const
	{
		if (have_ < 2)
			return 2;
		size_t need = 2;
		uint8_t l7 = hdr_[1] & 0x7f;
		if (l7 == 126)
			need += 2;
		else if (l7 == 127)
			need += 8;
		if (hdr_[1] & 0x80)
			need += 4; /* masking key */
		return need;
	}

	uint64_t payload_len() const
	{
		uint8_t l7 = hdr_[1] & 0x7f;
		if (l7 < 126)
			return l7;
		size_t bytes = l7 == 126 ? 2 : 8;
		uint64_t len = 0;
		for (size_t i = 0; i < bytes; ++i)
			len = len << 8 | hdr_[2 + i];
		return len;
	}

	uint8_t hdr_[14] = {};
	size_t have_ = 0;   /* header bytes read of the next frame */
	uint64_t left_ = 0; /* payload bytes of this frame still to come */
	int err_ = 0;
	const char *why_ = "";
	uint64_t frames_ = 0;	 /* frames received whole */
	uint64_t window_ms_ = 0; /* start of the second pings_ counts */
	unsigned pings_ = 0;	 /* pings within that second */
};

} /* namespace cxx */
