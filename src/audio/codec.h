/* Conversion of RTP payloads between G.711 µ-law, A-law and 16-bit PCM, and
 * the per-stream codecs (G.711, G.722, Opus) of a leg. */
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

/*
 * Per-stream codecs: G.711 (PCMU, PCMA), G.722 and Opus behind one state
 * object, so that the call engine can take any leg's payload to linear PCM
 * at the codec's rate and back (and through audio/resamp.h to and from the
 * 8 kHz PCM that actions and detectors use).
 *
 * A codec_state belongs to one stream and is used by one thread at a time;
 * it holds the encoder's and the decoder's history, so each direction of
 * each leg has its own. PCM is 16-bit host-order samples, interleaved when
 * a stream has two channels; counts below are of int16_t values, all
 * channels together.
 */

/* What the SDP and the RTP framing need to know of a codec. */
struct codec_desc {
	const char *name;     /* encoding name of a=rtpmap (RFC 4566 6) */
	uint32_t clock_rate;  /* RTP clock rate: G.722 says 8000 though its
				 audio is 16 kHz (RFC 3551 4.5.2), Opus
				 48000 whatever it carries (RFC 7587 4.1) */
	uint32_t srate;	      /* sample rate of its linear PCM */
	uint8_t rtp_channels; /* channels in a=rtpmap: Opus always names 2
				 (RFC 7587 7), the others none (1) */
	int pt;		      /* default payload type: static (RFC 3551 6)
				 or the dynamic one we offer */
	const char *fmtp;     /* default a=fmtp parameters, or NULL */
};

/* The codecs we know, by encoding name (case-insensitive, as SDP's names
 * are, RFC 4855 3); NULL for another. */
const struct codec_desc *codec_find(const char *name);
/* The codec of a static payload type (0 PCMU, 8 PCMA, 9 G722); NULL for
 * another (Opus has no static type: find it by name). */
const struct codec_desc *codec_find_pt(int pt);
/* RTP timestamp units that a frame of sampc samples per channel spans
 * (half the samples for G.722, RFC 3551 4.5.2). */
uint32_t codec_ts_units(const struct codec_desc *desc, size_t sampc);

/* How one stream uses its codec. Zero is the default for every field. */
struct codec_param {
	uint8_t enc_channels; /* channels of the PCM given to encode: 1
				 (0 means 1) or 2 (Opus only; fmtp stereo=1
				 of the far end, RFC 7587 6.1) */
	uint8_t dec_channels; /* channels decode gives: 1 (0 means 1) turns
				 a stereo Opus packet into mono; 2 for Opus
				 only */
	uint32_t bitrate;     /* Opus encoder's bit rate, 0 for its own
				 choice for voice */
	bool fec;	      /* Opus encoder adds in-band FEC (fmtp
				 useinbandfec=1 of the far end) */
	bool dtx;	      /* Opus encoder stops in silence (usedtx=1) */
};

struct codec_state;

/* A new stream state for desc (from codec_find) with prm (NULL for the
 * defaults); EINVAL for a codec or channel count it cannot have, ENOMEM.
 * mem_deref frees it and the codec's own state. */
int codec_state_alloc(struct codec_state **csp, const struct codec_desc *desc,
		      const struct codec_param *prm);
const struct codec_desc *codec_state_desc(const struct codec_state *cs);
/* Channels of the PCM that decode gives. */
unsigned codec_state_dec_channels(const struct codec_state *cs);
/* Samples, all channels, of the longest frame one payload decodes to at
 * most for a payload of len bytes: what the PCM buffer must hold. */
size_t codec_decode_max(const struct codec_state *cs, size_t len);
/* Decode one RTP payload into pcm, which holds *sampc samples; on return
 * *sampc is the number written. EINVAL for an empty payload, EPROTO for one
 * the codec refuses (a truncated or garbled Opus packet), EOVERFLOW when
 * pcm is too short. */
int codec_decode(struct codec_state *cs, int16_t *pcm, size_t *sampc,
		 const uint8_t *payload, size_t len);
/* A frame in place of a lost packet, as long as the last one decoded (20
 * ms before any): from the in-band FEC of next (the packet after the lost
 * one, NULL when not known) where Opus has it, else Opus's concealment;
 * silence for G.711 and G.722. Same returns as codec_decode. */
int codec_decode_lost(struct codec_state *cs, int16_t *pcm, size_t *sampc,
		      const uint8_t *next, size_t next_len);
/* Encode sampc samples (all channels: a whole number of the codec's frame
 * sizes, 2.5 to 60 ms for Opus, 20 ms being the voice frame) into payload,
 * which holds *lenp bytes; on return *lenp is the payload's length, 0 when
 * DTX has nothing to send (the timestamp still moves on). EINVAL for a
 * frame size the codec cannot take, EOVERFLOW when payload is too short. */
int codec_encode(struct codec_state *cs, uint8_t *payload, size_t *lenp,
		 const int16_t *pcm, size_t sampc);
