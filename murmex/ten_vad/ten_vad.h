/* libten_vad interface: a voice activity detector giving one
 * voiced/unvoiced decision per frame of 16 kHz, 16-bit mono audio.
 *
 * The libten_vad built beside libmurmex is a small stand-in for the real
 * TEN VAD library, made on the WebRTC detector at 16 kHz. Any real
 * implementation that exports these three functions can replace it on the
 * library path; libmurmex needs nothing else from it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *ten_vad_handle_t;

/* Create a detector for frames of hop_size samples; *handle is set on
 * success. threshold (0..1) is the probability from which a frame counts
 * as voiced. 0, or -1 on failure. */
int ten_vad_create(ten_vad_handle_t *handle, size_t hop_size, float threshold);
/* Decide one frame of hop_size samples: *out_probability in 0..1 and
 * *out_flag 1 (voiced) or 0 (unvoiced). 0, or -1 on failure. */
int ten_vad_process(ten_vad_handle_t handle, const int16_t *audio_data,
		    size_t audio_data_length, float *out_probability,
		    int *out_flag);
/* Release the detector and clear *handle. 0, or -1. */
int ten_vad_destroy(ten_vad_handle_t *handle);

#ifdef __cplusplus
}
#endif
