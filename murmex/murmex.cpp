/* libmurmex: speech begin and end events from the per-frame decisions of
 * libten_vad, exported under plain C names for the program's run-time
 * loader. Keeps no global state; each instance belongs to one call. */
#include <cstdio>
#include <cstdlib>
#include "murmex.h"
#include "murmex_events.h"
#include "ten_vad.h"

#define MURMEX_EXPORT extern "C" __attribute__((visibility("default")))

struct murmex_inst {
	ten_vad_handle_t ten_vad; /* owned */
	int vad_mode;		  /* 3; nothing reads it */
	int rate_index;		  /* 1: 16 kHz among 8, 16, 32, 48 */
	int sample_rate;	  /* 16000; nothing reads it */
	int channels;		  /* 1; nothing reads it */
	int voice_ms;		  /* current run of voiced frames */
	int silence_ms;		  /* current run of unvoiced frames */
	int speech_score;	  /* 0..200 */
	int hop_size;		  /* frame length in samples */
	bool speaking;		  /* between a begin and its end */
};

MURMEX_EXPORT murmex_handle_t murmex_create(int hop_size)
{
	auto *m = static_cast<murmex_inst *>(calloc(1, sizeof(murmex_inst)));
	if (!m)
		return nullptr;
	ten_vad_create(&m->ten_vad, size_t(hop_size), 0.5f);
	if (!m->ten_vad) {
		fputs("Failed to create vad instance\n", stderr);
		free(m);
		return nullptr;
	}
	m->hop_size = hop_size;
	m->vad_mode = 3;
	m->rate_index = 1;
	m->sample_rate = 16000;
	m->channels = 1;
	return m;
}

MURMEX_EXPORT murmex_result_t murmex_process(murmex_handle_t m,
					     const int16_t *samples,
					     int length)
{
	if (!m)
		return MURMEX_RESULT_ERROR;
	return murmex_events::process(
		*m, samples, length, [m](const int16_t *frame, int n) {
			float probability = 0;
			int flag = 0;
			ten_vad_process(m->ten_vad, frame, size_t(n),
					&probability, &flag);
			return flag;
		});
}

MURMEX_EXPORT void murmex_reset(murmex_handle_t m)
{
	if (!m)
		return;
	m->voice_ms = 0;
	m->silence_ms = 0;
	m->speech_score = 0;
	m->speaking = false;
}

MURMEX_EXPORT void murmex_destroy(murmex_handle_t m)
{
	if (!m)
		return;
	ten_vad_destroy(&m->ten_vad);
	free(m);
}
