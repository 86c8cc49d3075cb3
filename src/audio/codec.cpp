/* G.711 payload conversion for recording, detection and bridging. */
#include <re.h>
#include "audio/codec.h"
#include "audio/g711.h"

static bool codec_supported(int codec)
{
	return codec == CODEC_PCMU || codec == CODEC_PCMA;
}

/* Decode n bytes into n samples; the codec has been checked. */
static void decode(int16_t *out, const uint8_t *in, size_t n, int codec)
{
	if (codec == CODEC_PCMU) {
		for (size_t i = 0; i < n; i++)
			out[i] = g711_ulaw2linear(in[i]);
	} else {
		for (size_t i = 0; i < n; i++)
			out[i] = g711_alaw2linear(in[i]);
	}
}

int convert_to_pcm(struct mbuf **pcmp, struct mbuf *mb, int codec)
{
	if (!codec_supported(codec))
		return 1;
	if (!pcmp || !mb)
		return EINVAL;

	const size_t n = mbuf_get_left(mb);
	/* mbuf_alloc(0) would still hand out a buffer; keep one byte so the
	 * allocation is never of size zero. */
	struct mbuf *pcm = mbuf_alloc(n ? 2 * n : 1);
	if (!pcm)
		return ENOMEM;

	/* The buffer is at least 2n bytes long and suitably aligned, as every
	 * heap block is. */
	decode(reinterpret_cast<int16_t *>(pcm->buf), mbuf_buf(mb), n, codec);
	pcm->end = 2 * n;
	pcm->pos = pcm->end;
	*pcmp = pcm;
	return 0;
}

int convert_codec(struct mbuf *mb, uint8_t codec_from, uint8_t codec_to)
{
	if (codec_from == codec_to)
		return 0;
	if (!codec_supported(codec_from))
		return -1;
	if (!codec_supported(codec_to))
		return -2;
	if (!mb)
		return EINVAL;

	/* Between the two laws the PCM step is folded into the loop: decode
	 * one sample, encode it again, without a temporary buffer. */
	uint8_t *p = mbuf_buf(mb);
	const size_t n = mbuf_get_left(mb);
	if (codec_from == CODEC_PCMU) {
		for (size_t i = 0; i < n; i++)
			p[i] = g711_linear2alaw(g711_ulaw2linear(p[i]));
	} else {
		for (size_t i = 0; i < n; i++)
			p[i] = g711_linear2ulaw(g711_alaw2linear(p[i]));
	}
	return 0;
}
