/* G.711 tables and payload conversion, checked against sox's G.711 codecs
 * on every 16-bit sample and every code. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include "fixtures/audio_fixtures.h"
#include "audio/codec.h"
#include "audio/g711.h"

using namespace audio_fixtures;

namespace
{

/* sox rounds to the law's resolution before encoding, where G.711 drops
 * the low bits; it gets each sample with those bits already dropped
 * (toward zero magnitude for µ-law, toward minus infinity for A-law, as
 * G.711 does), so both encoders see the same value. */
int16_t ulaw_resolution(int x)
{
	const int mag = x < 0 ? -x : x;
	const int r = (mag & ~3) * (x < 0 ? -1 : 1);
	return int16_t(r < -32768 ? -32768 : r);
}

int16_t alaw_resolution(int x)
{
	return int16_t(x & ~7);
}

std::vector<uint8_t> sox_encode(const temp_dir &dir,
				const std::vector<int16_t> &pcm,
				const char *law)
{
	const std::string in = dir.file("in.raw");
	const std::string out = dir.file("out.raw");
	if (!write_bytes(in, pcm.data(), pcm.size() * 2))
		return {};
	if (!run(std::string("sox -D -t raw -e signed -b 16 -r 8000 -c 1 '") +
		 in + "' -t raw -e " + law + " -b 8 '" + out + "'"))
		return {};
	return read_bytes(out);
}

std::vector<int16_t> sox_decode(const temp_dir &dir, const char *law)
{
	uint8_t codes[256];
	for (int c = 0; c < 256; c++)
		codes[c] = uint8_t(c);
	const std::string in = dir.file("codes.raw");
	const std::string out = dir.file("linear.raw");
	if (!write_bytes(in, codes, sizeof(codes)))
		return {};
	if (!run(std::string("sox -D -t raw -e ") + law +
		 " -b 8 -r 8000 -c 1 '" + in + "' -t raw -e signed -b 16 '" +
		 out + "'"))
		return {};
	return read_samples(out);
}

struct mbuf *mbuf_of(const std::vector<uint8_t> &bytes)
{
	struct mbuf *mb = mbuf_alloc(bytes.size() + 1);
	if (mb && !bytes.empty()) {
		mbuf_write_mem(mb, bytes.data(), bytes.size());
		mb->pos = 0;
	}
	return mb;
}

} /* namespace */

TEST(G711, EncodingAgreesWithSoxOnEverySample)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	std::vector<int16_t> mu_in, a_in;
	for (int x = -32768; x <= 32767; x++) {
		mu_in.push_back(ulaw_resolution(x));
		a_in.push_back(alaw_resolution(x));
	}
	const auto mu = sox_encode(dir, mu_in, "mu-law");
	const auto a = sox_encode(dir, a_in, "a-law");
	ASSERT_EQ(mu.size(), 65536u) << "sox failed";
	ASSERT_EQ(a.size(), 65536u) << "sox failed";

	int mu_diff = 0, a_diff = 0;
	for (int x = -32768; x <= 32767; x++) {
		const size_t i = size_t(x + 32768);
		/* -3 to -1 keep their sign in the negative zero code, which
		 * sox, given 0, cannot produce. */
		const uint8_t mu_ref = x < 0 && x > -4 ? 0x7f : mu[i];
		if (g711_linear2ulaw(int16_t(x)) != mu_ref && mu_diff++ < 5)
			ADD_FAILURE() << "µ-law of " << x << ": "
				      << int(g711_linear2ulaw(int16_t(x)))
				      << " sox " << int(mu_ref);
		if (g711_linear2alaw(int16_t(x)) != a[i] && a_diff++ < 5)
			ADD_FAILURE() << "A-law of " << x << ": "
				      << int(g711_linear2alaw(int16_t(x)))
				      << " sox " << int(a[i]);
	}
	EXPECT_EQ(mu_diff, 0);
	EXPECT_EQ(a_diff, 0);
}

TEST(G711, DecodingAgreesWithSoxOnEveryCode)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const auto mu = sox_decode(dir, "mu-law");
	const auto a = sox_decode(dir, "a-law");
	ASSERT_EQ(mu.size(), 256u) << "sox failed";
	ASSERT_EQ(a.size(), 256u) << "sox failed";
	for (int c = 0; c < 256; c++) {
		EXPECT_EQ(g711_alaw2linear(uint8_t(c)), a[size_t(c)]) << c;
		/* The two µ-law zero codes keep a trace of their sign. */
		if (c == 0xff || c == 0x7f)
			EXPECT_EQ(mu[size_t(c)], 0);
		else
			EXPECT_EQ(g711_ulaw2linear(uint8_t(c)), mu[size_t(c)])
				<< c;
	}
	EXPECT_EQ(g711_ulaw2linear(0xff), 2);
	EXPECT_EQ(g711_ulaw2linear(0x7f), -2);
}

TEST(G711, EdgeSamples)
{
	struct {
		int16_t x;
		uint8_t mu;
	} cases[] = {{0, 0xff},	     {3, 0xff},	     {-3, 0x7f},
		     {32767, 0x80},  {-32768, 0x00}, {31610, 0x81},
		     {-31610, 0x01}, {4, 0xfe},	     {-4, 0x7e}};
	for (const auto &c : cases)
		EXPECT_EQ(g711_linear2ulaw(c.x), c.mu) << c.x;
	EXPECT_EQ(g711_alaw2linear(0xd5), 8);
	EXPECT_EQ(g711_alaw2linear(0x55), -8);
	/* Equal magnitudes differ only in the sign bit. */
	for (int x = 1; x <= 32767; x++)
		ASSERT_EQ(g711_linear2ulaw(int16_t(x)) & 0x7f,
			  g711_linear2ulaw(int16_t(-x)))
			<< x;
}

TEST(Codec, ConvertToPcm)
{
	std::vector<uint8_t> bytes(160 + 4);
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = uint8_t(i * 7);
	struct mbuf *mb = mbuf_of(bytes);
	ASSERT_TRUE(mb);
	mb->pos = 4; /* only from the position on */

	for (int codec : {CODEC_PCMU, CODEC_PCMA}) {
		struct mbuf *pcm = nullptr;
		ASSERT_EQ(convert_to_pcm(&pcm, mb, codec), 0);
		ASSERT_TRUE(pcm);
		EXPECT_EQ(mb->pos, 4u);
		EXPECT_EQ(pcm->end, 320u);
		EXPECT_EQ(pcm->pos, 320u);
		pcm->pos = 0;
		for (size_t i = 0; i < 160; i++) {
			const int16_t s = int16_t(mbuf_read_u16(pcm));
			const uint8_t b = bytes[4 + i];
			ASSERT_EQ(s, codec == CODEC_PCMU
					     ? g711_ulaw2linear(b)
					     : g711_alaw2linear(b));
		}
		mem_deref(pcm);
	}

	struct mbuf *untouched = reinterpret_cast<struct mbuf *>(&bytes);
	struct mbuf *out = untouched;
	EXPECT_EQ(convert_to_pcm(&out, mb, 9), 1);
	EXPECT_EQ(out, untouched);

	mb->pos = mb->end; /* empty input */
	struct mbuf *empty = nullptr;
	ASSERT_EQ(convert_to_pcm(&empty, mb, CODEC_PCMA), 0);
	EXPECT_EQ(empty->end, 0u);
	mem_deref(empty);
	mem_deref(mb);
}

TEST(Codec, ConvertCodec)
{
	/* A sine tone, so that both laws carry "the same sound". */
	std::vector<uint8_t> ulaw(160);
	for (size_t i = 0; i < ulaw.size(); i++)
		ulaw[i] = g711_linear2ulaw(
			int16_t(12000 * __builtin_sin(2 * 3.14159265 * 440 *
						      i / 8000)));

	struct mbuf *mb = mbuf_of(ulaw);
	ASSERT_TRUE(mb);
	EXPECT_EQ(convert_codec(mb, CODEC_PCMU, CODEC_PCMU), 0);
	EXPECT_EQ(0, memcmp(mb->buf, ulaw.data(), ulaw.size()));

	EXPECT_EQ(convert_codec(mb, 18, CODEC_PCMA), -1);
	EXPECT_EQ(convert_codec(mb, CODEC_PCMU, 18), -2);
	EXPECT_EQ(0, memcmp(mb->buf, ulaw.data(), ulaw.size()));

	ASSERT_EQ(convert_codec(mb, CODEC_PCMU, CODEC_PCMA), 0);
	EXPECT_EQ(mb->pos, 0u);
	EXPECT_EQ(mb->end, 160u);
	for (size_t i = 0; i < ulaw.size(); i++) {
		const int u = g711_ulaw2linear(ulaw[i]);
		const int a = g711_alaw2linear(mb->buf[i]);
		/* A-law's step at this level is at most 1/16 of the value. */
		ASSERT_LE(std::abs(u - a), std::abs(u) / 16 + 16) << i;
	}
	ASSERT_EQ(convert_codec(mb, CODEC_PCMA, CODEC_PCMU), 0);
	for (size_t i = 0; i < ulaw.size(); i++) {
		const int u = g711_ulaw2linear(ulaw[i]);
		ASSERT_LE(std::abs(u - g711_ulaw2linear(mb->buf[i])),
			  std::abs(u) / 8 + 16);
	}

	mb->pos = mb->end;
	EXPECT_EQ(convert_codec(mb, CODEC_PCMA, CODEC_PCMU), 0);
	mem_deref(mb);
}
