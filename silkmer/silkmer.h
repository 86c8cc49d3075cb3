/* silkmer: speech begin and end events from the WebRTC voice activity
 * detector. C linkage, so that C callers can use it too. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct silkmer_inst *silkmer_handle_t;

typedef enum {
	SILKMER_RESULT_ERROR = -1,
	SILKMER_RESULT_FRAME_SILENCE = 0,
	SILKMER_RESULT_FRAME_ACTIVE = 1,
	SILKMER_RESULT_SPEECH_BEGIN = 2,
	SILKMER_RESULT_SPEECH_END = 3,
	SILKMER_RESULT_SPEECH_BEGIN_AND_END = 4,
} silkmer_result_t;

/* A detector for 8000/16000/32000/48000 Hz, 1 channel, 16 bits; NULL on
 * invalid parameters (with a message on standard error). */
silkmer_handle_t silkmer_create(int sample_rate, int channels, int bits);
/* Feed a whole number of 10 ms frames (length in bytes); the buffer's
 * event, or SILKMER_RESULT_ERROR. */
silkmer_result_t silkmer_process(silkmer_handle_t h, const int16_t *samples,
				 int length);
/* Forget the speech state and restart the detector. */
void silkmer_reset(silkmer_handle_t h);
void silkmer_destroy(silkmer_handle_t h);

#ifdef __cplusplus
}
#endif
