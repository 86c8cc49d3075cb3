/* Two-input call recorder: both directions mixed into one mono WAV file. */
#pragma once

#include <re.h>
#include <cstdint>

struct recorder;

/* Create the inputs and the WAV file at path (not mixed until started);
 * 0, -1 without memory, or the failing step's error. */
int recorder_init(struct recorder **recp, const char *path);
/* Join the shared mixer, which writes a 20 ms frame each period. */
void recorder_start(struct recorder *rec);
/* Push 16-bit PCM at 8000 Hz into one input; safe from any thread. */
void recorder_write_buffer(struct recorder *rec, const int16_t *samples,
			   size_t count, bool in);
/* One period as the mixer takes it, without writing the file: a frame of
 * each input, summed into mix (160 samples). For tests that drive a
 * recorder that is not started in place of the mixer thread. */
void recorder_take_period(struct recorder *rec, int16_t *mix);
/* The file's path, or nullptr. */
const char *recorder_get_path(const struct recorder *rec);
