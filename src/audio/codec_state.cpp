/* Per-stream codec state: G.711 with our own tables, G.722 on spandsp and
 * Opus on libopus, behind the functions of audio/codec.h. A state is used
 * by one thread at a time (the one running its stream), so it takes no
 * lock; the libraries' states are plain memory of their own. */
#include <re.h>
#include <opus.h>
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#include <climits>
#include <cstring>
#include <new>
#include "audio/codec.h"
#include "audio/g711.h"

#define DEBUG_MODULE "codec"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

namespace
{

enum class kind { pcmu, pcma, g722, opus };

struct codec_entry {
	struct codec_desc desc;
	kind k;
};

/* Opus's dynamic type is the one most phones and browsers use for it;
 * the answer takes whatever the offer names. Its fmtp tells the far end
 * we decode in-band FEC (RFC 7587 6.1); stereo=1 is added by the SDP layer
 * when the stream is stereo. */
const codec_entry codecs[] = {
	{{"PCMU", 8000, 8000, 1, CODEC_PCMU, nullptr}, kind::pcmu},
	{{"PCMA", 8000, 8000, 1, CODEC_PCMA, nullptr}, kind::pcma},
	{{"G722", 8000, 16000, 1, 9, nullptr}, kind::g722},
	{{"opus", 48000, 48000, 2, 111, "useinbandfec=1"}, kind::opus},
};

/* Opus's longest packet: 120 ms at 48 kHz, per channel (RFC 6716 3.2.5). */
constexpr size_t opus_max_frame = 5760;
/* RTP carries at most this much payload in one packet. */
constexpr size_t payload_max = 65536;

kind kind_of(const struct codec_desc *desc)
{
	return reinterpret_cast<const codec_entry *>(desc)->k;
}

} /* namespace */

struct codec_state {
	const struct codec_desc *desc; /* no ref: static */
	kind k;
	unsigned enc_channels;
	unsigned dec_channels;
	bool dtx;
	size_t last_frame; /* samples per channel of the last decoded frame */
	g722_encode_state_t *g722_enc; /* owned */
	g722_decode_state_t *g722_dec; /* owned */
	OpusEncoder *opus_enc;	       /* owned */
	OpusDecoder *opus_dec;	       /* owned */
};

const struct codec_desc *codec_find(const char *name)
{
	if (!name)
		return nullptr;
	for (const auto &c : codecs)
		if (!str_casecmp(c.desc.name, name))
			return &c.desc;
	return nullptr;
}

const struct codec_desc *codec_find_pt(int pt)
{
	for (const auto &c : codecs)
		if (c.k != kind::opus && c.desc.pt == pt)
			return &c.desc;
	return nullptr;
}

uint32_t codec_ts_units(const struct codec_desc *desc, size_t sampc)
{
	if (!desc || !desc->srate)
		return 0;
	return uint32_t(uint64_t(sampc) * desc->clock_rate / desc->srate);
}

static void codec_state_destructor(void *arg) noexcept
{
	auto *cs = static_cast<struct codec_state *>(arg);
	if (cs->g722_enc)
		g722_encode_free(cs->g722_enc);
	if (cs->g722_dec)
		g722_decode_free(cs->g722_dec);
	if (cs->opus_enc)
		opus_encoder_destroy(cs->opus_enc);
	if (cs->opus_dec)
		opus_decoder_destroy(cs->opus_dec);
}

static int opus_open(struct codec_state *cs, const struct codec_param *prm)
{
	int err = OPUS_OK;
	cs->opus_enc = opus_encoder_create(48000, int(cs->enc_channels),
					   OPUS_APPLICATION_VOIP, &err);
	if (!cs->opus_enc || err != OPUS_OK) {
		DEBUG_WARNING("opus encoder: %s\n", opus_strerror(err));
		return ENOMEM;
	}
	cs->opus_dec = opus_decoder_create(48000, int(cs->dec_channels), &err);
	if (!cs->opus_dec || err != OPUS_OK) {
		DEBUG_WARNING("opus decoder: %s\n", opus_strerror(err));
		return ENOMEM;
	}
	OpusEncoder *enc = cs->opus_enc;
	opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
	if (prm->bitrate)
		opus_encoder_ctl(enc,
				 OPUS_SET_BITRATE(opus_int32(prm->bitrate)));
	/* FEC is only coded when the encoder expects some loss. */
	opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(prm->fec ? 1 : 0));
	opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(prm->fec ? 10 : 0));
	opus_encoder_ctl(enc, OPUS_SET_DTX(prm->dtx ? 1 : 0));
	return 0;
}

int codec_state_alloc(struct codec_state **csp, const struct codec_desc *desc,
		      const struct codec_param *prm)
{
	static const struct codec_param defaults = {};
	if (!csp || !desc)
		return EINVAL;
	bool known = false;
	for (const auto &c : codecs)
		known = known || desc == &c.desc;
	if (!known)
		return EINVAL;
	if (!prm)
		prm = &defaults;
	const kind k = kind_of(desc);
	const unsigned enc_ch = prm->enc_channels ? prm->enc_channels : 1;
	const unsigned dec_ch = prm->dec_channels ? prm->dec_channels : 1;
	const unsigned max_ch = k == kind::opus ? 2 : 1;
	if (enc_ch > max_ch || dec_ch > max_ch)
		return EINVAL;

	auto *cs = static_cast<struct codec_state *>(mem_zalloc(
		sizeof(struct codec_state), codec_state_destructor));
	if (!cs)
		return ENOMEM;
	cs->desc = desc;
	cs->k = k;
	cs->enc_channels = enc_ch;
	cs->dec_channels = dec_ch;
	cs->dtx = prm->dtx;
	cs->last_frame = desc->srate / 50;

	int err = 0;
	if (k == kind::g722) {
		cs->g722_enc = g722_encode_init(nullptr, 64000, 0);
		cs->g722_dec = g722_decode_init(nullptr, 64000, 0);
		if (!cs->g722_enc || !cs->g722_dec)
			err = ENOMEM;
	} else if (k == kind::opus) {
		err = opus_open(cs, prm);
	}
	if (err) {
		mem_deref(cs);
		return err;
	}
	*csp = cs;
	return 0;
}

const struct codec_desc *codec_state_desc(const struct codec_state *cs)
{
	return cs ? cs->desc : nullptr;
}

unsigned codec_state_dec_channels(const struct codec_state *cs)
{
	return cs ? cs->dec_channels : 0;
}

size_t codec_decode_max(const struct codec_state *cs, size_t len)
{
	if (!cs)
		return 0;
	switch (cs->k) {
	case kind::pcmu:
	case kind::pcma:
		return len;
	case kind::g722:
		return 2 * len;
	case kind::opus:
		break;
	}
	return opus_max_frame * cs->dec_channels;
}

int codec_decode(struct codec_state *cs, int16_t *pcm, size_t *sampc,
		 const uint8_t *payload, size_t len)
{
	if (!cs || !pcm || !sampc || !payload || !len || len > payload_max)
		return EINVAL;
	size_t n = 0;
	switch (cs->k) {
	case kind::pcmu:
	case kind::pcma:
		if (len > *sampc)
			return EOVERFLOW;
		for (size_t i = 0; i < len; i++)
			pcm[i] = cs->k == kind::pcmu
					 ? g711_ulaw2linear(payload[i])
					 : g711_alaw2linear(payload[i]);
		n = len;
		break;
	case kind::g722:
		/* Every byte is a pair of sub-band codes: two samples. */
		if (2 * len > *sampc)
			return EOVERFLOW;
		n = size_t(g722_decode(cs->g722_dec, pcm, payload, int(len)));
		break;
	case kind::opus: {
		const int frame = opus_packet_get_nb_samples(
			payload, opus_int32(len), 48000);
		if (frame <= 0)
			return EPROTO;
		if (size_t(frame) * cs->dec_channels > *sampc)
			return EOVERFLOW;
		const int got = opus_decode(cs->opus_dec, payload,
					    opus_int32(len), pcm, frame, 0);
		if (got <= 0)
			return EPROTO;
		n = size_t(got) * cs->dec_channels;
		break;
	}
	}
	cs->last_frame = n / cs->dec_channels;
	*sampc = n;
	return 0;
}

int codec_decode_lost(struct codec_state *cs, int16_t *pcm, size_t *sampc,
		      const uint8_t *next, size_t next_len)
{
	if (!cs || !pcm || !sampc)
		return EINVAL;
	const size_t n = cs->last_frame * cs->dec_channels;
	if (n > *sampc)
		return EOVERFLOW;
	if (cs->k != kind::opus) {
		memset(pcm, 0, n * sizeof(*pcm));
		*sampc = n;
		return 0;
	}
	const int frame = int(cs->last_frame);
	int got = -1;
	/* The next packet's FEC is a coarser copy of the lost one; with none
	 * in it (or a next packet that does not parse) the decoder conceals
	 * the gap from what it heard before. */
	if (next && next_len && next_len <= payload_max &&
	    opus_packet_get_nb_samples(next, opus_int32(next_len), 48000) > 0)
		got = opus_decode(cs->opus_dec, next, opus_int32(next_len),
				  pcm, frame, 1);
	if (got <= 0)
		got = opus_decode(cs->opus_dec, nullptr, 0, pcm, frame, 0);
	if (got <= 0)
		return EPROTO;
	*sampc = size_t(got) * cs->dec_channels;
	return 0;
}

static bool opus_frame_ok(size_t frame)
{
	/* 2.5, 5, 10, 20, 40 and 60 ms at 48 kHz (RFC 6716 2.1.4). */
	return frame == 120 || frame == 240 || frame == 480 || frame == 960 ||
	       frame == 1920 || frame == 2880;
}

int codec_encode(struct codec_state *cs, uint8_t *payload, size_t *lenp,
		 const int16_t *pcm, size_t sampc)
{
	if (!cs || !payload || !lenp || !pcm || !sampc || sampc > payload_max)
		return EINVAL;
	switch (cs->k) {
	case kind::pcmu:
	case kind::pcma:
		if (sampc > *lenp)
			return EOVERFLOW;
		for (size_t i = 0; i < sampc; i++)
			payload[i] = cs->k == kind::pcmu
					     ? g711_linear2ulaw(pcm[i])
					     : g711_linear2alaw(pcm[i]);
		*lenp = sampc;
		return 0;
	case kind::g722:
		/* The encoder takes samples in pairs and reads past an odd
		 * count. */
		if (sampc % 2)
			return EINVAL;
		if (sampc / 2 > *lenp)
			return EOVERFLOW;
		*lenp = size_t(
			g722_encode(cs->g722_enc, payload, pcm, int(sampc)));
		return 0;
	case kind::opus:
		break;
	}
	if (sampc % cs->enc_channels ||
	    !opus_frame_ok(sampc / cs->enc_channels))
		return EINVAL;
	const opus_int32 cap = opus_int32(*lenp > 4000 ? 4000 : *lenp);
	const opus_int32 got =
		opus_encode(cs->opus_enc, pcm, int(sampc / cs->enc_channels),
			    payload, cap);
	if (got == OPUS_BUFFER_TOO_SMALL)
		return EOVERFLOW;
	if (got < 0) {
		DEBUG_WARNING("opus encode: %s\n", opus_strerror(got));
		return EPROTO;
	}
	/* In DTX a packet of one or two bytes need not be sent (the
	 * encoder's own rule). */
	*lenp = cs->dtx && got <= 2 ? 0 : size_t(got);
	return 0;
}
