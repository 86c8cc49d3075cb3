/* libmurmex: the voice activity detector plug-in, loaded at run time by
 * the program, which resolves these four functions by their plain names.
 * Audio is 16-bit mono at 16000 Hz. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct murmex_inst *murmex_handle_t;

typedef enum {
	MURMEX_RESULT_ERROR = -1,
	MURMEX_RESULT_FRAME_SILENCE = 0,
	MURMEX_RESULT_FRAME_ACTIVE = 1,
	MURMEX_RESULT_SPEECH_BEGIN = 2,
	MURMEX_RESULT_SPEECH_END = 3,
	MURMEX_RESULT_SPEECH_BEGIN_AND_END = 4,
} murmex_result_t;

/* A detector working on frames of hop_size samples; NULL on failure. */
murmex_handle_t murmex_create(int hop_size);
/* Feed a whole number of frames (length in bytes); the buffer's event. */
murmex_result_t murmex_process(murmex_handle_t h, const int16_t *samples,
			       int length);
/* Forget the speech state. */
void murmex_reset(murmex_handle_t h);
void murmex_destroy(murmex_handle_t h);

typedef murmex_handle_t (*murmex_create_fn)(int hop_size);
typedef murmex_result_t (*murmex_process_fn)(murmex_handle_t h,
					     const int16_t *samples,
					     int length);
typedef void (*murmex_reset_fn)(murmex_handle_t h);
typedef void (*murmex_destroy_fn)(murmex_handle_t h);

#ifdef __cplusplus
}
#endif
