/* WAV files of 16-bit mono PCM at 8000 Hz: header first, lengths at close. */
#include <cerrno>
#include <cstring>
#include "audio/wavfile.h"

FILE *wavfile_open(const char *path)
{
	if (!path)
		return nullptr;
	FILE *f = fopen(path, "wb+");
	if (!f)
		return nullptr;

	wavfile_header h{};
	memcpy(h.riff_tag, "RIFF", 4);
	memcpy(h.wave_tag, "WAVE", 4);
	memcpy(h.fmt_tag, "fmt ", 4);
	h.fmt_length = 16;
	h.audio_format = 1;
	h.num_channels = 1;
	h.sample_rate = 8000;
	h.byte_rate = 8000 * 2;
	h.block_align = 2;
	h.bits_per_sample = 16;
	memcpy(h.data_tag, "data", 4);
	/* The target is little-endian, so the record is the file's layout. */
	fwrite(&h, sizeof(h), 1, f);
	fflush(f);
	return f;
}

void wavfile_write(FILE *file, const int16_t *samples, int count)
{
	if (!file || !samples || count <= 0)
		return;
	fwrite(samples, sizeof(int16_t), size_t(count), file);
}

static bool put_le32(FILE *f, long offset, int32_t v)
{
	return fseek(f, offset, SEEK_SET) == 0 &&
	       fwrite(&v, sizeof(v), 1, f) == 1;
}

int wavfile_close(FILE *file)
{
	if (!file)
		return EINVAL;
	bool ok = false;
	if (fseek(file, 0, SEEK_END) == 0) {
		const long len = ftell(file);
		ok = len >= long(sizeof(wavfile_header)) &&
		     put_le32(file, 40, int32_t(len - 44)) &&
		     put_le32(file, 4, int32_t(len - 8));
	}
	if (fclose(file) != 0)
		ok = false;
	return ok ? 0 : EIO;
}
