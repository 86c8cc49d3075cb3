/*
 * Follows the frame headers of a received WebSocket byte stream (RFC 6455
 * section 5.2) as it arrives in pieces of any size, so that a frame that
 * announces more payload than the switch takes is refused from its header,
 * before any of it is buffered. libre's decoder adds a 64-bit length to
 * the mask size without an overflow check: a header announcing nearly
 * 2^64 bytes makes it unmask far past its buffer, so no such header may
 * ever reach it. Pure state, no allocation.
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
	/* Take the next received bytes. 0 while every frame fits, EOVERFLOW
	 * for a data frame with more than max payload bytes, EPROTO for a
	 * control frame over 125 bytes (RFC 6455 section 5.5); an error
	 * sticks. */
	int feed(const uint8_t *p, size_t n, uint64_t max)
	{
		while (n && !err_) {
			if (left_) {
				uint64_t k = left_ < n ? left_ : n;
				left_ -= k;
				p += k;
				n -= static_cast<size_t>(k);
				continue;
			}
			hdr_[have_++] = *p++;
			--n;
			if (have_ < header_size())
				continue;
			have_ = 0;
			uint64_t len = payload_len();
			if (hdr_[0] & 0x08)
				err_ = len > 125 ? EPROTO : 0;
			else
				err_ = len > max ? EOVERFLOW : 0;
			left_ = len;
		}
		return err_;
	}

private:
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
};

} /* namespace cxx */
