/* Two-input call recorder: both directions mixed into one mono WAV file. */
#pragma once

#include <re.h>
#include <cstdint>

struct recorder;

/* Create the mixer, its sources and the WAV file at path (sources still
 * disabled); 0, -1 without memory, or the failing step's error. */
int recorder_init(struct recorder **recp, const char *path);
/* Enable the sources: the mixer's thread starts writing 20 ms frames. */
void recorder_start(struct recorder *rec);
/* Push 16-bit PCM at 8000 Hz into one input; safe from any thread. */
void recorder_write_buffer(struct recorder *rec, const int16_t *samples,
			   size_t count, bool in);
/* The file's path, or nullptr. */
const char *recorder_get_path(const struct recorder *rec);
/* Frame handler of the output source; runs on the mixer's thread. */
void aumix_frame_handler(const int16_t *samples, size_t count, void *arg);
