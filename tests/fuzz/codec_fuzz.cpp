/*
 * RTP payloads as a far end sends them to the stream decoders, garbled,
 * cut short and lost: the first byte picks the codec (low two bits: PCMU,
 * PCMA, G.722, Opus) and, for Opus, a stereo decoder (bit 2); then come
 * records of a length byte and that many payload bytes, a length of zero
 * standing for a lost packet (filled from the record after it). Every
 * decode either fails with an error or gives a frame that fits its buffer
 * and has the length the codec's framing says.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include "audio/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char *const names[] = {"PCMU", "PCMA", "G722", "opus"};
	if (size < 1)
		return 0;
	const unsigned which = data[0] & 3;
	struct codec_param prm = {};
	prm.dec_channels = which == 3 && (data[0] & 4) ? 2 : 1;
	struct codec_state *cs = nullptr;
	if (codec_state_alloc(&cs, codec_find(names[which]), &prm))
		abort();
	++data;
	--size;
	static int16_t pcm[2 * 5760];
	while (size >= 1) {
		size_t len = data[0];
		++data;
		--size;
		if (len > size)
			len = size;
		const size_t room = sizeof(pcm) / sizeof(pcm[0]);
		size_t cap = room, n = room;
		int err;
		if (!len) {
			/* The record after a loss is the packet that may
			 * carry its FEC. */
			const uint8_t *next = size ? data + 1 : nullptr;
			size_t next_len = size ? data[0] : 0;
			if (size && next_len > size - 1)
				next_len = size - 1;
			err = codec_decode_lost(cs, pcm, &n, next, next_len);
		} else {
			cap = codec_decode_max(cs, len);
			if (cap > room)
				abort();
			n = cap;
			err = codec_decode(cs, pcm, &n, data, len);
			if (!err && which < 3 &&
			    n != (which == 2 ? 2 : 1) * len)
				abort();
		}
		if (err != 0 && err != EPROTO && err != EOVERFLOW)
			abort();
		if (!err && (n > cap || n % prm.dec_channels))
			abort();
		data += len;
		size -= len;
	}
	mem_deref(cs);
	return 0;
}
