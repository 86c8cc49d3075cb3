/* WAV writer: header fields, lengths filled in at close, and files that sox
 * reads back with the right format and length. */
#include <gtest/gtest.h>
#include <cstring>
#include "fixtures/audio_fixtures.h"
#include "audio/wavfile.h"

using namespace audio_fixtures;

static uint32_t le32(const std::vector<uint8_t> &b, size_t off)
{
	return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 |
	       uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

TEST(Wavfile, EightThousandSamples)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const std::string path = dir.file("one second.wav");

	std::vector<int16_t> s(8000);
	for (size_t i = 0; i < s.size(); i++)
		s[i] = int16_t(i * 37 - 20000);
	FILE *f = wavfile_open(path.c_str());
	ASSERT_TRUE(f);
	wavfile_write(f, s.data(), 3000);
	wavfile_write(f, s.data() + 3000, 5000);
	wavfile_close(f);

	const auto b = read_bytes(path);
	ASSERT_EQ(b.size(), 16044u);
	EXPECT_EQ(le32(b, 40), 16000u);
	EXPECT_EQ(le32(b, 4), 16036u);
	EXPECT_EQ(0, memcmp(b.data() + 44, s.data(), 16000));

	const std::string q = "'" + path + "'";
	EXPECT_EQ(output_of("soxi -r " + q), "8000");
	EXPECT_EQ(output_of("soxi -c " + q), "1");
	EXPECT_EQ(output_of("soxi -b " + q), "16");
	EXPECT_EQ(output_of("soxi -s " + q), "8000");
	EXPECT_EQ(output_of("soxi -e " + q), "Signed Integer PCM");

	/* sox decodes the same samples. */
	const std::string raw = dir.file("back.raw");
	ASSERT_TRUE(run("sox " + q + " -t raw '" + raw + "'"));
	EXPECT_EQ(read_samples(raw), s);
}

TEST(Wavfile, EmptyFileIsValid)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const std::string path = dir.file("empty.wav");
	FILE *f = wavfile_open(path.c_str());
	ASSERT_TRUE(f);
	/* The header is on disk before anything is written. */
	EXPECT_EQ(read_bytes(path).size(), 44u);
	wavfile_write(f, nullptr, 10);
	wavfile_close(f);
	const auto b = read_bytes(path);
	ASSERT_EQ(b.size(), 44u);
	EXPECT_EQ(le32(b, 40), 0u);
	EXPECT_EQ(le32(b, 4), 36u);
	EXPECT_EQ(0, memcmp(b.data(), "RIFF", 4));
	EXPECT_EQ(0, memcmp(b.data() + 8, "WAVEfmt ", 8));
	EXPECT_EQ(0, memcmp(b.data() + 36, "data", 4));
	EXPECT_EQ(output_of("soxi -s '" + path + "'"), "0");
}

TEST(Wavfile, UncreatableFile)
{
	EXPECT_EQ(wavfile_open("/nonexistent-dir/x.wav"), nullptr);
	EXPECT_EQ(wavfile_open(nullptr), nullptr);
	wavfile_close(nullptr);
}
