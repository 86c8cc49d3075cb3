/* silkmer: the light voice activity detector, on the WebRTC detector that
 * Debian ships inside libwebrtc-audio-processing. The library exports the
 * detector's C functions without a header, so the few used here are
 * declared below. */
#include <cstdio>
#include <cstdlib>
#include <new>
#include "silkmer.h"
#include "silkmer_events.h"

extern "C" {
typedef struct WebRtcVadInst VadInst;
VadInst *WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst *handle);
int WebRtcVad_Init(VadInst *handle);
int WebRtcVad_set_mode(VadInst *handle, int mode);
int WebRtcVad_Process(VadInst *handle, int fs, const int16_t *audio_frame,
		      size_t frame_length);
}

struct silkmer_inst {
	VadInst *webrtc_vad; /* owned */
	int vad_mode;	     /* always 3, the most aggressive */
	int rate_index;	     /* in valid_sample_rates */
	int sample_rate;     /* Hz */
	int channels;	     /* always 1 */
	int voice_ms;	     /* current run of voiced frames */
	int silence_ms;	     /* current run of unvoiced frames */
	int speech_score;    /* 0..100 */
	bool speaking;	     /* between a begin and its end */
};

enum { SILKMER_MODE = 3 };

extern "C" silkmer_handle_t silkmer_create(int sample_rate, int channels,
					   int bits)
{
	const int rate_index = silkmer_events::valid_sample_rate(sample_rate);
	if (rate_index < 0) {
		fputs("Invalid sampling frequency, valid value: "
		      "8000/16000/32000/48000\n",
		      stderr);
		return nullptr;
	}
	if (channels != 1) {
		fputs("Invalid channel count, valid value: 1\n", stderr);
		return nullptr;
	}
	if (bits != 16) {
		fputs("Invalid sample bits, valid value: 16\n", stderr);
		return nullptr;
	}

	auto *s = static_cast<silkmer_inst *>(calloc(1, sizeof(silkmer_inst)));
	if (!s)
		return nullptr;
	s->webrtc_vad = WebRtcVad_Create();
	if (!s->webrtc_vad) {
		fputs("Failed to create vad instance\n", stderr);
		free(s);
		return nullptr;
	}
	if (WebRtcVad_Init(s->webrtc_vad)) {
		fputs("Failed to init vad instance\n", stderr);
		goto fail;
	}
	if (WebRtcVad_set_mode(s->webrtc_vad, SILKMER_MODE)) {
		fputs("Failed to set vad mode\n", stderr);
		goto fail;
	}
	s->vad_mode = SILKMER_MODE;
	s->rate_index = rate_index;
	s->sample_rate = sample_rate;
	s->channels = channels;
	return s;

fail:
	WebRtcVad_Free(s->webrtc_vad);
	free(s);
	return nullptr;
}

extern "C" silkmer_result_t silkmer_process(silkmer_handle_t s,
					    const int16_t *samples, int length)
{
	if (!s || !samples || length <= 0)
		return SILKMER_RESULT_ERROR;
	return silkmer_events::process(
		*s, samples, length, [s](const int16_t *frame, int n) {
			return WebRtcVad_Process(s->webrtc_vad, s->sample_rate,
						 frame, size_t(n));
		});
}

extern "C" void silkmer_reset(silkmer_handle_t s)
{
	if (!s)
		return;
	s->voice_ms = 0;
	s->silence_ms = 0;
	s->speech_score = 0;
	s->speaking = false;
	WebRtcVad_Init(s->webrtc_vad);
	WebRtcVad_set_mode(s->webrtc_vad, s->vad_mode);
}

extern "C" void silkmer_destroy(silkmer_handle_t s)
{
	if (!s)
		return;
	WebRtcVad_Free(s->webrtc_vad);
	free(s);
}
