/* In-band DTMF detector: digits made here as tone pairs at chosen levels,
 * twist, durations and frequency errors, and sounds that must give no
 * digit, each fed in several chunk sizes. */
#include <gtest/gtest.h>
#include <re.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>
#include "call/call_dtmf.h"
#include "fixtures/audio_fixtures.h"

namespace
{

constexpr double RATE = 8000;
constexpr double LOW[4] = {697, 770, 852, 941};
constexpr double HIGH[4] = {1209, 1336, 1477, 1633};
constexpr char KEYS[] = "123A456B789C*0#D";

/* Peak of a 0 dBm0 sine: RMS 3.14 dB below a full-scale sine's. */
double peak(double dbm0)
{
	return 32767.0 * std::pow(10.0, (dbm0 - 3.14) / 20.0);
}

/* Audio built up piece by piece, 16-bit at 8 kHz. */
class audio
{
public:
	/* Two tones (either may be 0 Hz for none) for ms milliseconds;
	 * the phase runs on from the previous piece. */
	audio &tones(double f1, double db1, double f2, double db2, int ms)
	{
		const double a1 = f1 > 0 ? peak(db1) : 0;
		const double a2 = f2 > 0 ? peak(db2) : 0;
		const size_t n = size_t(ms * RATE / 1000);
		for (size_t i = 0; i < n; i++, t_++) {
			const double w = 2 * std::numbers::pi * t_ / RATE;
			push(a1 * std::sin(w * f1) + a2 * std::sin(w * f2));
		}
		return *this;
	}
	audio &key(char k, double low_db, double high_db, int ms,
		   double low_scale = 1.0, double high_scale = 1.0)
	{
		const int i = int(std::string(KEYS).find(k));
		return tones(LOW[i / 4] * low_scale, low_db,
			     HIGH[i % 4] * high_scale, high_db, ms);
	}
	audio &silence(int ms) { return tones(0, 0, 0, 0, ms); }
	audio &pad(size_t samples)
	{
		v_.insert(v_.end(), samples, 0);
		t_ += samples;
		return *this;
	}
	/* Each key for on_ms, then off_ms of silence. */
	audio &keys(const char *ks, double low_db, double high_db, int on_ms,
		    int off_ms, double freq_scale = 1.0)
	{
		for (const char *k = ks; *k; k++)
			key(*k, low_db, high_db, on_ms, freq_scale, freq_scale)
				.silence(off_ms);
		return *this;
	}
	/* A tone added over what is there. */
	audio &mix(double f, double db)
	{
		const double a = peak(db);
		for (size_t i = 0; i < v_.size(); i++)
			v_[i] = clip(v_[i] +
				     a * std::sin(2 * std::numbers::pi * f *
						  i / RATE));
		return *this;
	}
	/* Uniform white noise at the given level over what is there. */
	audio &noise(double dbm0)
	{
		const double a = peak(dbm0) / std::sqrt(2.0) * std::sqrt(3.0);
		uint32_t r = 12345;
		for (int16_t &s : v_) {
			r = r * 1664525u + 1013904223u;
			const double u = (r >> 8) / double(1u << 24) * 2 - 1;
			s = clip(s + a * u);
		}
		return *this;
	}
	std::vector<int16_t> get() const { return v_; }

private:
	static int16_t clip(double x)
	{
		return int16_t(std::clamp(std::lround(x), -32768L, 32767L));
	}
	void push(double x) { v_.push_back(clip(x)); }
	std::vector<int16_t> v_;
	uint64_t t_ = 0;
};

/* The digits the detector reports for the audio fed in chunks of chunk
 * samples. */
std::string detect(const std::vector<int16_t> &s, size_t chunk)
{
	std::string got;
	struct inband_dtmf *det = nullptr;
	EXPECT_EQ(0,
		  inband_dtmf_alloc(
			  &det, 8000,
			  [](char d, void *arg) {
				  static_cast<std::string *>(arg)->push_back(
					  d);
			  },
			  &got));
	for (size_t i = 0; i < s.size(); i += chunk)
		inband_dtmf_probe(det, s.data() + i,
				  std::min(chunk, s.size() - i));
	mem_deref(det);
	return got;
}

struct dtmf_case {
	const char *name;
	std::function<std::vector<int16_t>()> make;
	std::string want;
};

const char *const NINE = "123456789";

std::string repeated(const char *keys, int times)
{
	std::string s;
	while (times-- > 0)
		s += keys;
	return s;
}

const dtmf_case CASES[] = {
	{"all keys at nominal level",
	 [] { return audio().silence(37).keys(KEYS, -7, -5, 50, 50).get(); },
	 KEYS},
	{"high tone 8 dB stronger",
	 [] {
		 return audio()
			 .silence(37)
			 .keys(NINE, -14, -6, 100, 100)
			 .get();
	 },
	 NINE},
	{"high tone 4 dB weaker",
	 [] {
		 return audio()
			 .silence(37)
			 .keys(NINE, -6, -10, 100, 100)
			 .get();
	 },
	 NINE},
	{"high tone 8 dB stronger, long keys",
	 [] { return audio().silence(37).keys(NINE, -9, -1, 400, 60).get(); },
	 NINE},
	{"high tone 4 dB weaker, long keys",
	 [] { return audio().silence(37).keys(NINE, -3, -7, 400, 60).get(); },
	 NINE},
	{"each tone at -25 dBm0",
	 [] { return audio().silence(37).keys(KEYS, -25, -25, 60, 60).get(); },
	 KEYS},
	{"40 ms tones, 40 ms gaps, at every block offset",
	 [] {
		 audio a;
		 for (size_t offset = 0; offset < 102; offset += 3)
			 a.pad(offset).keys(KEYS, -7, -5, 40, 40);
		 return a.get();
	 },
	 repeated(KEYS, 34)},
	{"40 ms tones, 40 ms gaps, twisted",
	 [] {
		 return audio()
			 .silence(11)
			 .keys(NINE, -14, -6, 40, 40)
			 .keys(NINE, -6, -10, 40, 40)
			 .get();
	 },
	 "123456789123456789"},
	{"repeated key",
	 [] { return audio().silence(5).keys("5555", -7, -5, 45, 45).get(); },
	 "5555"},
	{"frequencies 1.5 % high and low",
	 [] {
		 return audio()
			 .silence(37)
			 .keys(NINE, -7, -5, 60, 60, 1.015)
			 .keys(NINE, -7, -5, 60, 60, 0.985)
			 .get();
	 },
	 "123456789123456789"},
	{"level falling 20 dB within a tone",
	 [] {
		 return audio()
			 .silence(20)
			 .key('7', -4, -4, 150)
			 .key('7', -24, -24, 150)
			 .silence(100)
			 .get();
	 },
	 "7"},
	{"level dipping 16 dB for 50 ms within a tone",
	 [] {
		 return audio()
			 .silence(20)
			 .key('B', -20, -20, 100)
			 .key('B', -36, -36, 50)
			 .key('B', -20, -20, 100)
			 .silence(100)
			 .get();
	 },
	 "B"},
	{"10 ms dropouts within a tone",
	 [] {
		 audio a;
		 a.silence(20);
		 for (int i = 0; i < 12; i++)
			 a.key('0', -7, -5, 37).silence(10);
		 return a.key('0', -7, -5, 37).silence(100).get();
	 },
	 "0"},
	{"keys in noise",
	 [] {
		 return audio()
			 .silence(37)
			 .keys(KEYS, -10, -8, 60, 60)
			 .noise(-30)
			 .get();
	 },
	 KEYS},
	{"silence", [] { return audio().silence(1000).get(); }, ""},
	{"white noise", [] { return audio().silence(2000).noise(-10).get(); },
	 ""},
	{"697 Hz alone",
	 [] { return audio().tones(697, -5, 0, 0, 1000).get(); }, ""},
	{"1336 Hz alone",
	 [] { return audio().tones(0, 0, 1336, -5, 1000).get(); }, ""},
	{"1000 Hz", [] { return audio().tones(1000, -5, 0, 0, 1000).get(); },
	 ""},
	{"two low tones",
	 [] { return audio().tones(697, -7, 852, -7, 1000).get(); }, ""},
	{"two low tones and a high one",
	 [] {
		 return audio()
			 .tones(697, -10, 770, -10, 500)
			 .mix(1209, -10)
			 .get();
	 },
	 ""},
	{"keys under a 10 dB louder 500 Hz tone",
	 [] {
		 return audio()
			 .keys(NINE, -15, -15, 100, 100)
			 .mix(500, -5)
			 .get();
	 },
	 ""},
	{"frequencies 4 % high",
	 [] { return audio().keys(KEYS, -7, -5, 100, 100, 1.04).get(); }, ""},
	{"frequencies 4 % low",
	 [] { return audio().keys(KEYS, -7, -5, 100, 100, 0.96).get(); }, ""},
	{"one tone 4 % off beside a stronger one",
	 [] {
		 audio a;
		 for (const char *k = KEYS; *k; k++)
			 a.key(*k, -11, -5, 100, 1.04, 1.0)
				 .silence(100)
				 .key(*k, -11, -5, 100, 0.96, 1.0)
				 .silence(100)
				 .key(*k, -5, -8, 100, 1.0, 1.04)
				 .silence(100)
				 .key(*k, -5, -8, 100, 1.0, 0.96)
				 .silence(100);
		 return a.get();
	 },
	 ""},
	{"12 ms bursts",
	 [] { return audio().keys(KEYS, -7, -5, 12, 60).get(); }, ""},
	{"frequencies 5 % high",
	 [] { return audio().keys(KEYS, -7, -5, 100, 100, 1.05).get(); }, ""},
	{"frequencies 5 % low",
	 [] { return audio().keys(KEYS, -7, -5, 100, 100, 0.95).get(); }, ""},
	{"tones far below -25 dBm0",
	 [] { return audio().keys(NINE, -50, -50, 100, 100).get(); }, ""},
	{"spoken sentence",
	 [] {
		 audio_fixtures::temp_dir dir;
		 return audio_fixtures::spoken_sentence(dir, 0.1, 0.1);
	 },
	 ""},
};

void PrintTo(const dtmf_case &c, std::ostream *os)
{
	*os << c.name;
}

class call_dtmf_cases : public ::testing::TestWithParam<dtmf_case>
{
};

TEST_P(call_dtmf_cases, digits_once_per_burst_in_any_chunking)
{
	const dtmf_case &c = GetParam();
	const std::vector<int16_t> s = c.make();
	ASSERT_FALSE(s.empty()) << "no audio made";
	for (size_t chunk : {size_t(1), size_t(7), size_t(160), s.size()})
		EXPECT_EQ(c.want, detect(s, chunk)) << "chunks of " << chunk;
}

INSTANTIATE_TEST_SUITE_P(
	all, call_dtmf_cases, ::testing::ValuesIn(CASES),
	[](const ::testing::TestParamInfo<dtmf_case> &info) {
		std::string n;
		for (const char *p = info.param.name; *p; p++)
			n += std::isalnum(static_cast<unsigned char>(*p))
				     ? *p
				     : '_';
		return n;
	});

TEST(call_dtmf, alloc_checks_arguments)
{
	struct inband_dtmf *det = nullptr;
	auto h = [](char, void *) {};
	EXPECT_EQ(EINVAL, inband_dtmf_alloc(nullptr, 8000, h, nullptr));
	EXPECT_EQ(EINVAL, inband_dtmf_alloc(&det, 8000, nullptr, nullptr));
	EXPECT_EQ(EINVAL, inband_dtmf_alloc(&det, 16000, h, nullptr));
	EXPECT_EQ(nullptr, det);
	inband_dtmf_probe(nullptr, nullptr, 10);
	inband_dtmf_reset(nullptr);
}

/* After a reset, a tone still sounding is a new digit. */
TEST(call_dtmf, reset_forgets_the_digit_in_progress)
{
	const std::vector<int16_t> s =
		audio().silence(10).key('#', -7, -5, 200).get();
	std::string got;
	struct inband_dtmf *det = nullptr;
	ASSERT_EQ(0,
		  inband_dtmf_alloc(
			  &det, 8000,
			  [](char d, void *arg) {
				  static_cast<std::string *>(arg)->push_back(
					  d);
			  },
			  &got));
	inband_dtmf_probe(det, s.data(), s.size() / 2);
	EXPECT_EQ("#", got);
	inband_dtmf_reset(det);
	inband_dtmf_probe(det, s.data() + s.size() / 2, s.size() / 2);
	EXPECT_EQ("##", got);
	mem_deref(det);
}

/* A handler that releases the detector (the call ends on a digit) stops
 * the feed without touching it again. */
TEST(call_dtmf, handler_may_release_the_detector)
{
	const std::vector<int16_t> s =
		audio().keys("12", -7, -5, 100, 100).get();
	struct state {
		struct inband_dtmf *det;
		std::string got;
	} st{nullptr, ""};
	ASSERT_EQ(0, inband_dtmf_alloc(
			     &st.det, 8000,
			     [](char d, void *arg) {
				     auto *p = static_cast<state *>(arg);
				     p->got.push_back(d);
				     p->det =
					     static_cast<struct inband_dtmf *>(
						     mem_deref(p->det));
			     },
			     &st));
	inband_dtmf_probe(st.det, s.data(), s.size());
	EXPECT_EQ("1", st.got);
	EXPECT_EQ(nullptr, st.det);
}

} /* namespace */
