/* A stand-in for the detector plug-in, for the front end's tests. Its
 * results follow a script that the test sets through fake_murmex_script,
 * and it remembers what murmex_process was given. Built once complete and
 * once without murmex_reset. */
#include <cstdint>
#include <cstdlib>
#include "murmex.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

struct murmex_inst {
	int hop_size;
};

namespace
{
int script[64];
int script_len;
int script_pos;
int calls;
int last_length;
long last_sum;
} /* namespace */

FAKE_EXPORT void fake_murmex_script(const int *results, int n)
{
	script_len = n < 64 ? n : 64;
	for (int i = 0; i < script_len; i++)
		script[i] = results[i];
	script_pos = 0;
	calls = 0;
	last_length = 0;
	last_sum = 0;
}

FAKE_EXPORT int fake_murmex_calls(void)
{
	return calls;
}
FAKE_EXPORT int fake_murmex_last_length(void)
{
	return last_length;
}
/* Sum of the magnitudes of the last samples given, to tell sound from
 * silence. */
FAKE_EXPORT long fake_murmex_last_sum(void)
{
	return last_sum;
}

FAKE_EXPORT murmex_handle_t murmex_create(int hop_size)
{
	auto *m = static_cast<murmex_inst *>(calloc(1, sizeof(murmex_inst)));
	if (m)
		m->hop_size = hop_size;
	return m;
}

FAKE_EXPORT murmex_result_t murmex_process(murmex_handle_t m,
					   const int16_t *samples, int length)
{
	if (!m)
		return MURMEX_RESULT_ERROR;
	++calls;
	last_length = length;
	last_sum = 0;
	for (int i = 0; i < length / 2; i++)
		last_sum += samples[i] < 0 ? -samples[i] : samples[i];
	if (script_pos < script_len)
		return murmex_result_t(script[script_pos++]);
	return MURMEX_RESULT_FRAME_SILENCE;
}

#ifndef FAKE_MURMEX_NO_RESET
FAKE_EXPORT void murmex_reset(murmex_handle_t) {}
#endif

FAKE_EXPORT void murmex_destroy(murmex_handle_t m)
{
	free(m);
}
