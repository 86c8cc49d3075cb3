/* The resampler between 8, 16 and 48 kHz: speech survives a round trip
 * frame by frame, and a tone above the lower rate's Nyquist frequency does
 * not fold back into the band. */
#include <gtest/gtest.h>
#include <re.h>
#include <cmath>
#include <vector>
#include "cxx/ref.h"
#include "fixtures/audio_fixtures.h"
#include "audio/resamp.h"

using namespace audio_fixtures;

namespace
{

/* Run the whole signal through rs in 20 ms frames of the input rate. */
std::vector<int16_t> run_frames(struct resamp *rs, uint32_t irate,
				const std::vector<int16_t> &in)
{
	const size_t frame = irate / 50;
	std::vector<int16_t> out;
	std::vector<int16_t> buf(resamp_outc(rs, frame));
	for (size_t i = 0; i + frame <= in.size(); i += frame) {
		size_t n = buf.size();
		EXPECT_EQ(0, resamp_run(rs, buf.data(), &n, &in[i], frame));
		EXPECT_EQ(buf.size(), n);
		out.insert(out.end(), buf.begin(), buf.begin() + long(n));
	}
	return out;
}

std::vector<int16_t> tone(uint32_t rate, double hz, double s)
{
	std::vector<int16_t> t(size_t(rate * s));
	for (size_t i = 0; i < t.size(); i++)
		t[i] = int16_t(8000 *
			       std::sin(2 * M_PI * hz * double(i) / rate));
	return t;
}

double rms(const std::vector<int16_t> &s, size_t skip)
{
	double e = 0;
	for (size_t i = skip; i < s.size(); i++)
		e += double(s[i]) * s[i];
	return s.size() > skip ? std::sqrt(e / double(s.size() - skip)) : 0;
}

} /* namespace */

TEST(Resamp, SpeechRoundTrip)
{
	static const struct {
		uint32_t rate, via;
	} cases[] = {
		{8000, 16000}, {8000, 48000},  {16000, 48000}, {16000, 8000},
		{48000, 8000}, {48000, 16000}, {8000, 8000},
	};
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.rate) + " via " +
			     std::to_string(c.via));
		const auto speech =
			spoken_sentence(dir, 0.2, 0.2, int(c.rate));
		ASSERT_GT(speech.size(), c.rate);
		cxx::ref<struct resamp> there, back;
		ASSERT_EQ(0, resamp_alloc(there.out(), c.rate, c.via));
		ASSERT_EQ(0, resamp_alloc(back.out(), c.via, c.rate));
		const auto mid = run_frames(there.get(), c.rate, speech);
		EXPECT_EQ(speech.size() / (c.rate / 50) * (c.via / 50),
			  mid.size());
		const auto out = run_frames(back.get(), c.via, mid);
		/* Held samples and a short FIR (librem's auresamp) give
		 * 0.89 to 0.98 here. */
		EXPECT_GT(aligned_correlation(speech, out, c.rate / 100),
			  0.98);
	}
}

TEST(Resamp, NoAliasingGoingDown)
{
	static const struct {
		uint32_t from, to;
		double hz; /* above to's Nyquist frequency */
	} cases[] = {
		{16000, 8000, 6000},
		{48000, 8000, 10000},
		{48000, 16000, 14000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.from) + " to " +
			     std::to_string(c.to));
		cxx::ref<struct resamp> rs;
		ASSERT_EQ(0, resamp_alloc(rs.out(), c.from, c.to));
		const auto out =
			run_frames(rs.get(), c.from, tone(c.from, c.hz, 1));
		const auto pass = tone(c.to, 1000, 1);
		/* At least 20 dB under a tone that passes. */
		EXPECT_LT(rms(out, c.to / 50), 0.1 * rms(pass, 0));
	}
}

TEST(Resamp, RefusesWhatItCannotDo)
{
	cxx::ref<struct resamp> rs;
	EXPECT_EQ(EINVAL, resamp_alloc(rs.out(), 44100, 8000));
	EXPECT_EQ(EINVAL, resamp_alloc(rs.out(), 8000, 0));
	ASSERT_EQ(0, resamp_alloc(rs.out(), 48000, 8000));
	int16_t in[960] = {}, out[160];
	size_t n = 160;
	/* Not a whole number of six samples. */
	EXPECT_EQ(EINVAL, resamp_run(rs.get(), out, &n, in, 959));
	n = 159;
	EXPECT_EQ(EOVERFLOW, resamp_run(rs.get(), out, &n, in, 960));
	n = 160;
	EXPECT_EQ(0, resamp_run(rs.get(), out, &n, in, 960));
	EXPECT_EQ(160u, n);
}
