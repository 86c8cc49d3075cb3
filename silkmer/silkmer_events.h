/* silkmer's event logic over any frame detector, so that it can be driven
 * by a table of frame flags as well as by the WebRTC detector.
 *
 * Speech begins after 300 ms of uninterrupted voice, or once voiced frames
 * outnumber unvoiced ones by 30 since the score was last at 0. After a
 * begin the score restarts at 100; speech ends at an unvoiced frame once
 * 700 ms of uninterrupted silence have passed or the score has fallen to
 * 30 or below. */
#pragma once

#include <cstdint>
#include <cstdio>
#include "silkmer.h"

namespace silkmer_events
{

inline constexpr int valid_sample_rates[] = {8, 16, 32, 48}; /* kHz */
inline constexpr int valid_frame_times[] = {10, 20, 30};     /* ms */

/* Index of the rate (Hz) in valid_sample_rates, or -1. */
inline int valid_sample_rate(int rate)
{
	for (int i = 0; i < 4; i++) {
		if (rate == valid_sample_rates[i] * 1000)
			return i;
	}
	return -1;
}

inline bool valid_frame_size(int rate_index, int samples)
{
	for (int ms : valid_frame_times) {
		if (samples == valid_sample_rates[rate_index] * ms)
			return true;
	}
	return false;
}

/* One frame: detect(frame, n) gives 1 voiced, 0 unvoiced, -1 error. The
 * counters of inst are updated; the frame's flag is returned. */
template <typename Inst, typename Detect>
int frame(Inst &s, const int16_t *samples, int n, Detect &detect)
{
	if (!valid_frame_size(s.rate_index, n)) {
		fputs("Invalid frame size, valid frame time: 10ms/20ms/30ms\n",
		      stderr);
		return -1;
	}
	const int ms = n / valid_sample_rates[s.rate_index];
	switch (detect(samples, n)) {
	case 1:
		s.silence_ms = 0;
		s.voice_ms += ms;
		if (s.speech_score < 100)
			++s.speech_score;
		return 1;
	case 0:
		s.silence_ms += ms;
		s.voice_ms = 0;
		if (s.speech_score > 0)
			--s.speech_score;
		return 0;
	default:
		fputs("Failed to process vad instance\n", stderr);
		return -1;
	}
}

template <typename Inst, typename Detect>
silkmer_result_t process(Inst &s, const int16_t *samples, int length,
			 Detect &&detect)
{
	const int step = valid_sample_rates[s.rate_index] * 10;
	const int n = length / 2;
	if (n % step) {
		fputs("Invalid frame length\n", stderr);
		return SILKMER_RESULT_ERROR;
	}

	int result = SILKMER_RESULT_ERROR;
	for (int off = 0; off < n; off += step) {
		const int voiced = frame(s, samples + off, step, detect);
		if (voiced < 0)
			return SILKMER_RESULT_ERROR;
		if (!s.speaking && s.voice_ms < 300 && s.speech_score < 30) {
			result = SILKMER_RESULT_FRAME_SILENCE;
			continue;
		}
		if (!s.speaking) {
			s.speaking = true;
			s.speech_score = 100;
			s.silence_ms = 0;
			result = SILKMER_RESULT_SPEECH_BEGIN;
		}
		if (s.silence_ms < 700 && s.speech_score > 30) {
			if (result != SILKMER_RESULT_SPEECH_BEGIN)
				result = SILKMER_RESULT_FRAME_ACTIVE;
			continue;
		}
		if (!voiced) {
			s.voice_ms = 0;
			s.silence_ms = 0;
			s.speech_score = 0;
			s.speaking = false;
			return result == SILKMER_RESULT_SPEECH_BEGIN
				       ? SILKMER_RESULT_SPEECH_BEGIN_AND_END
				       : SILKMER_RESULT_SPEECH_END;
		}
		if (result != SILKMER_RESULT_SPEECH_BEGIN)
			result = SILKMER_RESULT_FRAME_ACTIVE;
	}
	return silkmer_result_t(result);
}

} /* namespace silkmer_events */
