/* libmurmex's event logic over any frame detector, so that it can be
 * driven by a table of frame flags as well as by the real detector.
 *
 * Speech begins after 100 ms of uninterrupted voice or once voiced frames
 * outnumber unvoiced ones by 30; after a begin the score restarts at 200,
 * and speech ends at an unvoiced frame once 3 s of uninterrupted silence
 * have passed or the score has fallen to 10 or below. */
#pragma once

#include <cstdint>
#include <cstdio>
#include "murmex.h"

namespace murmex_events
{

/* detect(frame, hop_size) gives 1 voiced, 0 unvoiced, anything else an
 * error. Counters live in s (voice_ms, silence_ms, speech_score,
 * speaking, hop_size). */
template <typename Inst, typename Detect>
murmex_result_t process(Inst &s, const int16_t *samples, int length,
			Detect &&detect)
{
	const int n = length / 2;
	if (s.hop_size <= 0 || n % s.hop_size) {
		fputs("Invalid frame length\n", stderr);
		return MURMEX_RESULT_ERROR;
	}
	if (n <= 0 || !samples)
		return MURMEX_RESULT_ERROR;

	const int ms = s.hop_size / 16;
	int result = MURMEX_RESULT_ERROR;
	for (int off = 0; off < n; off += s.hop_size) {
		const int flag = detect(samples + off, s.hop_size);
		if (flag == 1) {
			s.silence_ms = 0;
			s.voice_ms += ms;
			if (s.speech_score < 200)
				++s.speech_score;
		} else if (flag == 0) {
			s.silence_ms += ms;
			s.voice_ms = 0;
			if (s.speech_score > 0)
				--s.speech_score;
		} else {
			fputs("Failed to process vad instance\n", stderr);
			return MURMEX_RESULT_ERROR;
		}

		if (!s.speaking) {
			if (s.voice_ms >= 100 || s.speech_score >= 30) {
				fputs("speech begin\n", stdout);
				s.speaking = true;
				s.silence_ms = 0;
				s.speech_score = 200;
				result = MURMEX_RESULT_SPEECH_BEGIN;
			} else {
				result = MURMEX_RESULT_FRAME_SILENCE;
			}
			continue;
		}
		if (s.silence_ms < 3000 && s.speech_score > 10) {
			if (result != MURMEX_RESULT_SPEECH_BEGIN)
				result = MURMEX_RESULT_FRAME_ACTIVE;
			continue;
		}
		if (flag == 0) {
			fputs("speech end\n", stdout);
			s.voice_ms = 0;
			s.silence_ms = 0;
			s.speech_score = 0;
			s.speaking = false;
			return result == MURMEX_RESULT_SPEECH_BEGIN
				       ? MURMEX_RESULT_SPEECH_BEGIN_AND_END
				       : MURMEX_RESULT_SPEECH_END;
		}
		if (result != MURMEX_RESULT_SPEECH_BEGIN)
			result = MURMEX_RESULT_FRAME_ACTIVE;
	}
	return murmex_result_t(result);
}

} /* namespace murmex_events */
