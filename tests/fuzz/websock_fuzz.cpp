/*
 * What a WebSocket client controls: the "/ws" query of its handshake, the
 * frame headers of its byte stream and the messages it sends on the user
 * agent's channels. The first byte picks one:
 *   0: the rest is a query; client_id and channel are read from it, and
 *      every value found must be a non-empty part of the query;
 *   1: two bytes of limit, then a byte stream; fed whole and fed in
 *      pieces whose sizes the stream's own bytes choose, the verdict must
 *      be the same (with a ping bound of the limit's low two bits), so
 *      must the count of whole frames, and a frame over the limit must be
 *      refused;
 *   2: a channel byte, then one message routed as if received on it (the
 *      script channel 0 is left out: it starts a script thread).
 */
#include <re.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include "cxx/ws_frame.h"
#include "websocket/sip_ua.h"
#include "websocket/websock.h"

static void check_param(const struct pl *q, const char *name)
{
	struct pl v = PL_INIT;
	if (websock_query_param(q, name, &v))
		return;
	if (!v.p || !v.l || v.p < q->p || v.p + v.l > q->p + q->l)
		abort();
	(void)websock_channel_num(&v);
}

/* Largest payload any frame header of the stream announces. */
static uint64_t largest_data_frame(const uint8_t *p, size_t n)
{
	uint64_t largest = 0;
	size_t i = 0;
	while (i + 2 <= n) {
		uint8_t op = p[i], l7 = p[i + 1] & 0x7f;
		size_t hdr = 2 +
			     (l7 == 126	  ? 2
			      : l7 == 127 ? 8
					  : 0) +
			     (p[i + 1] & 0x80 ? 4 : 0);
		if (i + hdr > n)
			break;
		uint64_t len = l7;
		if (l7 >= 126) {
			len = 0;
			for (size_t k = 0; k < (l7 == 126 ? 2u : 8u); ++k)
				len = len << 8 | p[i + 2 + k];
		}
		if (!(op & 0x08) && len > largest)
			largest = len;
		if (len > n - i - hdr)
			break;
		i += hdr + static_cast<size_t>(len);
	}
	return largest;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	/* The user agent channel prints every message it gets. */
	if (!freopen("/dev/null", "w", stdout))
		abort();
	sip_ua_attach(); /* its messages go to the agent, as in the switch */
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t mode = data[0] % 3;
	++data;
	--size;

	if (mode == 0) {
		struct pl q = {reinterpret_cast<const char *>(data), size};
		check_param(&q, "client_id");
		check_param(&q, "channel");
		return 0;
	}

	if (mode == 1) {
		if (size < 2)
			return 0;
		uint64_t max = static_cast<uint64_t>(data[0]) << 8 | data[1];
		data += 2;
		size -= 2;
		cxx::ws_frame_scan whole, pieces;
		unsigned pings = static_cast<unsigned>(max & 3);
		int a = whole.feed(data, size, max, 0, pings);
		int b = 0;
		for (size_t i = 0; i < size;) {
			size_t k = 1 + data[i] % 7;
			if (k > size - i)
				k = size - i;
			b = pieces.feed(data + i, k, max, 0, pings);
			i += k;
		}
		if (a != b || whole.frames() != pieces.frames())
			abort();
		if (largest_data_frame(data, size) > max && a == 0)
			abort();
		return 0;
	}

	if (size < 1)
		return 0;
	int channel = data[0] % 4; /* 1 SIP, 2 RTP, 3 any other */
	if (channel == 0)
		channel = 5;
	websock_route("fuzz", channel, data + 1, size - 1);
	return 0;
}
