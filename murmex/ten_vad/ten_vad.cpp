/* Stand-in libten_vad on the WebRTC voice activity detector at 16 kHz: the
 * frame is cut into 10 ms pieces, the probability is the share of voiced
 * pieces and the flag compares it with the threshold. */
#include <cstdlib>
#include "ten_vad.h"

extern "C" {
typedef struct WebRtcVadInst VadInst;
VadInst *WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst *handle);
int WebRtcVad_Init(VadInst *handle);
int WebRtcVad_set_mode(VadInst *handle, int mode);
int WebRtcVad_Process(VadInst *handle, int fs, const int16_t *audio_frame,
		      size_t frame_length);
}

#define TEN_VAD_EXPORT extern "C" __attribute__((visibility("default")))

enum {
	TEN_VAD_RATE = 16000,
	TEN_VAD_PIECE = 160, /* 10 ms at 16 kHz */
	TEN_VAD_MODE = 3,    /* the WebRTC detector's most aggressive mode */
};

struct ten_vad {
	VadInst *webrtc_vad; /* owned */
	size_t hop_size;     /* samples per frame */
	float threshold;
};

TEN_VAD_EXPORT int ten_vad_create(ten_vad_handle_t *handle, size_t hop_size,
				  float threshold)
{
	if (!handle || !hop_size || hop_size % TEN_VAD_PIECE ||
	    !(threshold >= 0.0f && threshold <= 1.0f))
		return -1;
	auto *v = static_cast<ten_vad *>(calloc(1, sizeof(ten_vad)));
	if (!v)
		return -1;
	v->webrtc_vad = WebRtcVad_Create();
	if (!v->webrtc_vad || WebRtcVad_Init(v->webrtc_vad) ||
	    WebRtcVad_set_mode(v->webrtc_vad, TEN_VAD_MODE)) {
		if (v->webrtc_vad)
			WebRtcVad_Free(v->webrtc_vad);
		free(v);
		return -1;
	}
	v->hop_size = hop_size;
	v->threshold = threshold;
	*handle = v;
	return 0;
}

TEN_VAD_EXPORT int ten_vad_process(ten_vad_handle_t handle,
				   const int16_t *audio_data,
				   size_t audio_data_length,
				   float *out_probability, int *out_flag)
{
	auto *v = static_cast<ten_vad *>(handle);
	if (!v || !audio_data || audio_data_length != v->hop_size ||
	    !out_probability || !out_flag)
		return -1;

	size_t voiced = 0;
	for (size_t off = 0; off < v->hop_size; off += TEN_VAD_PIECE) {
		const int r =
			WebRtcVad_Process(v->webrtc_vad, TEN_VAD_RATE,
					  audio_data + off, TEN_VAD_PIECE);
		if (r < 0)
			return -1;
		voiced += size_t(r);
	}
	*out_probability = float(voiced) / float(v->hop_size / TEN_VAD_PIECE);
	*out_flag = *out_probability >= v->threshold ? 1 : 0;
	return 0;
}

TEN_VAD_EXPORT int ten_vad_destroy(ten_vad_handle_t *handle)
{
	if (!handle || !*handle)
		return -1;
	auto *v = static_cast<ten_vad *>(*handle);
	WebRtcVad_Free(v->webrtc_vad);
	free(v);
	*handle = nullptr;
	return 0;
}
