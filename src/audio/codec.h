/* Conversion of RTP payloads between G.711 µ-law, A-law and 16-bit PCM. */
#pragma once

#include <re.h>
#include <cstdint>

/* Codec numbers are the RTP payload types of the two laws. */
enum {
	CODEC_PCMU = 0,
	CODEC_PCMA = 8,
};

/* Decode the G.711 bytes from mb's position into a new PCM buffer that the
 * caller owns (its position is left at its end); 0, or 1 for a codec other
 * than PCMU and PCMA (*pcmp untouched). mb's position is kept. */
int convert_to_pcm(struct mbuf **pcmp, struct mbuf *mb, int codec);
/* Re-encode the bytes from mb's position from one law to the other in
 * place; 0, -1 for an unsupported source, -2 for an unsupported target. */
int convert_codec(struct mbuf *mb, uint8_t codec_from, uint8_t codec_to);
