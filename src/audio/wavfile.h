/* Writer of 16-bit mono WAV files at 8000 Hz. */
#pragma once

#include <cstdint>
#include <cstdio>

/* The file's first 44 bytes; all integers little-endian. */
struct wavfile_header {
	char riff_tag[4];	 /* "RIFF" */
	int32_t riff_length;	 /* file length - 8; filled in at close */
	char wave_tag[4];	 /* "WAVE" */
	char fmt_tag[4];	 /* "fmt " */
	int32_t fmt_length;	 /* 16 */
	int16_t audio_format;	 /* 1: linear PCM */
	int16_t num_channels;	 /* 1 */
	int32_t sample_rate;	 /* 8000 */
	int32_t byte_rate;	 /* 16000 */
	int16_t block_align;	 /* 2 */
	int16_t bits_per_sample; /* 16 */
	char data_tag[4];	 /* "data" */
	int32_t data_length;	 /* file length - 44; filled in at close */
};
static_assert(sizeof(wavfile_header) == 44);

/* Create or truncate the file and write the header; nullptr on failure. */
FILE *wavfile_open(const char *path);
/* Append samples as they are in memory. */
void wavfile_write(FILE *file, const int16_t *samples, int count);
/* Fill in both lengths and close the file; 0, or EIO when the file could
 * not be completed. */
int wavfile_close(FILE *file);
