/*
 * RFC 4733 event packets as a far end sends them, lost, repeated and
 * reordered: the input is a run of records of a 4-byte RTP timestamp and
 * a payload of 0-7 bytes (the first byte's low 3 bits give its length).
 * Every key told must be a key, at most two a packet, and each telling is
 * of a newer event than the one before: no key is told twice.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include "sip/call_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct telev_rx rx = {};
	bool told = false;
	uint32_t last_ts = 0;
	while (size >= 5) {
		size_t n = data[0] & 7;
		uint32_t ts = static_cast<uint32_t>(data[1]) << 24 |
			      static_cast<uint32_t>(data[2]) << 16 |
			      static_cast<uint32_t>(data[3]) << 8 | data[4];
		data += 5;
		size -= 5;
		if (n > size)
			n = size;
		int events[2];
		int k = telev_rx_packet(&rx, data, n, ts, events);
		if (k > 2)
			abort();
		for (int i = 0; i < k; ++i)
			if (events[i] < 0 || events[i] > 15)
				abort();
		if (k > 0) {
			/* Each telling is of a newer event than the last. */
			if (!rx.told_valid ||
			    (told && static_cast<int32_t>(rx.told_ts - last_ts) <= 0))
				abort();
			told = true;
			last_ts = rx.told_ts;
		}
		data += n;
		size -= n;
	}
	return 0;
}
