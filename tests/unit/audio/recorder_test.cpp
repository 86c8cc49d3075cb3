/* Call recorder: pushes from several threads mixed by the shared mixer into
 * one WAV file whose length follows the wall time it ran. */
#include <gtest/gtest.h>
#include <re.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include "fixtures/audio_fixtures.h"
#include "audio/recorder.h"

using namespace audio_fixtures;
using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace
{

/* Push 20 ms frames of a constant value at the real-time pace. */
void pusher(struct recorder *rec, bool in, int16_t value, milliseconds length)
{
	std::vector<int16_t> frame(160, value);
	const auto start = clk::now();
	for (auto next = start; next - start < length;
	     next += milliseconds(20)) {
		recorder_write_buffer(rec, frame.data(), frame.size(), in);
		std::this_thread::sleep_until(next + milliseconds(20));
	}
}

struct recording {
	std::vector<int16_t> samples;
	long wall_ms = 0;
	std::string soxi_rate, soxi_channels, soxi_bits;
};

/* Record with one pusher thread per given side, for length, then release. */
recording record(const temp_dir &dir, bool with_in, bool with_out,
		 milliseconds length, int16_t in_value = 1000,
		 int16_t out_value = 2000)
{
	recording r;
	const std::string path = dir.file("rec.wav");
	struct recorder *rec = nullptr;
	EXPECT_EQ(recorder_init(&rec, path.c_str()), 0);
	if (!rec)
		return r;
	EXPECT_STREQ(recorder_get_path(rec), path.c_str());

	const auto t0 = clk::now();
	recorder_start(rec);
	{
		std::vector<std::jthread> threads;
		if (with_in)
			threads.emplace_back(pusher, rec, true, in_value,
					     length);
		if (with_out)
			threads.emplace_back(pusher, rec, false, out_value,
					     length);
		if (threads.empty())
			std::this_thread::sleep_for(length);
	} /* every pusher has stopped before the release */
	mem_deref(rec);
	r.wall_ms =
		long(std::chrono::duration_cast<milliseconds>(clk::now() - t0)
			     .count());

	const std::string q = "'" + path + "'";
	r.soxi_rate = output_of("soxi -r " + q);
	r.soxi_channels = output_of("soxi -c " + q);
	r.soxi_bits = output_of("soxi -b " + q);
	const std::string raw = dir.file("rec.raw");
	EXPECT_TRUE(run("sox " + q + " -t raw '" + raw + "'"));
	r.samples = read_samples(raw);
	return r;
}

size_t count_of(const std::vector<int16_t> &s, int16_t v)
{
	return size_t(std::count(s.begin(), s.end(), v));
}

} /* namespace */

TEST(Recorder, TwoInputsMixed)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const recording r = record(dir, true, true, milliseconds(1000));
	EXPECT_EQ(r.soxi_rate, "8000");
	EXPECT_EQ(r.soxi_channels, "1");
	EXPECT_EQ(r.soxi_bits, "16");

	/* One 20 ms frame per period while it ran, give or take the
	 * mixer's first and last period and scheduling. */
	const long ms = long(r.samples.size() / 8);
	EXPECT_NEAR(double(ms), double(r.wall_ms), 150.0)
		<< r.samples.size() << " samples in " << r.wall_ms << " ms";
	EXPECT_EQ(r.samples.size() % 160, 0u);

	/* The mix of both sides dominates; apart from the start-up
	 * buffering only the sides alone or silence may appear. */
	const size_t mixed = count_of(r.samples, 3000);
	EXPECT_GT(mixed, r.samples.size() / 2);
	EXPECT_EQ(mixed + count_of(r.samples, 1000) +
			  count_of(r.samples, 2000) + count_of(r.samples, 0),
		  r.samples.size());
}

/* Both sides loud: the mix is clipped at the 16-bit limits instead of
 * wrapping round to the opposite sign. */
TEST(Recorder, LoudSidesSaturate)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const struct {
		int16_t in, out, mix;
	} cases[] = {{20000, 20000, 32767},
		     {-20000, -20000, -32768},
		     {30000, -30000, 0},
		     {32767, 1, 32767}};
	for (const auto &c : cases) {
		const recording r = record(dir, true, true, milliseconds(600),
					   c.in, c.out);
		const size_t mixed = count_of(r.samples, c.mix);
		EXPECT_GT(mixed, r.samples.size() / 3) << c.in << "+" << c.out;
		/* Apart from start-up buffering: one side alone or silence. */
		for (int16_t v : r.samples)
			if (v != c.mix && v != c.in && v != c.out && v != 0) {
				ADD_FAILURE() << c.in << "+" << c.out
					      << " gave " << v;
				break;
			}
	}
}

TEST(Recorder, OneInputAlone)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const recording r = record(dir, false, true, milliseconds(600));
	EXPECT_NEAR(double(r.samples.size() / 8), double(r.wall_ms), 150.0);
	EXPECT_GT(count_of(r.samples, 2000), r.samples.size() / 2);
	EXPECT_EQ(count_of(r.samples, 2000) + count_of(r.samples, 0),
		  r.samples.size());
}

TEST(Recorder, ReleasedRightAfterStart)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const recording r = record(dir, false, false, milliseconds(0));
	EXPECT_EQ(r.soxi_rate, "8000");
	EXPECT_LE(r.samples.size(), 5u * 160);
}

TEST(Recorder, NeverStarted)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const std::string path = dir.file("idle.wav");
	struct recorder *rec = nullptr;
	ASSERT_EQ(recorder_init(&rec, path.c_str()), 0);
	std::this_thread::sleep_for(milliseconds(60));
	mem_deref(rec);
	EXPECT_EQ(output_of("soxi -s '" + path + "'"), "0");
}

TEST(Recorder, MissingDirectory)
{
	struct recorder *rec = nullptr;
	testing::internal::CaptureStdout();
	const int err = recorder_init(&rec, "/nonexistent-dir/rec.wav");
	fflush(stdout);
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(err, 0);
	EXPECT_EQ(rec, nullptr);
	EXPECT_NE(out.find("error in audio file open \n"), std::string::npos);
	EXPECT_NE(out.find("recorder started file /nonexistent-dir/rec.wav "
			   "err " +
			   std::to_string(err) + " \n"),
		  std::string::npos)
		<< out;
	EXPECT_EQ(recorder_get_path(nullptr), nullptr);
}

/* Recordings running at once share one mixer thread, and each file holds
 * the mix of its own two inputs, aligned period by period. */
TEST(Recorder, ConcurrentRecordingsShareOneThread)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	auto threads_now = [] {
		auto it =
			std::filesystem::directory_iterator("/proc/self/task");
		return std::distance(begin(it), end(it));
	};
	constexpr int N = 12;
	const auto before = threads_now();
	struct recorder *rec[N] = {};
	for (int i = 0; i < N; ++i) {
		const std::string path = dir.file(std::to_string(i) + ".wav");
		ASSERT_EQ(recorder_init(&rec[i], path.c_str()), 0);
		recorder_start(rec[i]);
	}
	EXPECT_EQ(threads_now(), before + 1);
	/* Recording i hears 100 + i on one side and 1000 * (i + 1) on the
	 * other, pushed period by period from one thread. */
	std::vector<int16_t> in(160), out(160);
	const auto start = clk::now();
	for (auto next = start; next - start < milliseconds(600);
	     next += milliseconds(20)) {
		for (int i = 0; i < N; ++i) {
			std::fill(in.begin(), in.end(), int16_t(100 + i));
			std::fill(out.begin(), out.end(),
				  int16_t(1000 * (i + 1)));
			recorder_write_buffer(rec[i], in.data(), in.size(),
					      true);
			recorder_write_buffer(rec[i], out.data(), out.size(),
					      false);
		}
		std::this_thread::sleep_until(next + milliseconds(20));
	}
	for (auto *r : rec)
		mem_deref(r);
	EXPECT_EQ(threads_now(), before);

	for (int i = 0; i < N; ++i) {
		const std::string wav = dir.file(std::to_string(i) + ".wav");
		const std::string raw = dir.file(std::to_string(i) + ".raw");
		ASSERT_TRUE(run("sox '" + wav + "' -t raw '" + raw + "'"));
		const std::vector<int16_t> s = read_samples(raw);
		const int16_t mix = int16_t(100 + i + 1000 * (i + 1));
		EXPECT_NEAR(double(s.size() / 8), 600.0, 150.0) << i;
		EXPECT_GT(count_of(s, mix), s.size() / 3) << i;
		/* The sides meet in the same period: apart from the
		 * start-up buffering no other value appears. */
		EXPECT_EQ(count_of(s, mix) + count_of(s, int16_t(100 + i)) +
				  count_of(s, int16_t(1000 * (i + 1))) +
				  count_of(s, 0),
			  s.size())
			<< i;
	}
}

/* Frames pushed on one thread while another takes them, period after
 * period, as fast as both go: every frame pushed is let go exactly once
 * (LeakSanitizer reports any left behind at exit), and what comes out is
 * silence or the pushed audio, never anything else. */
TEST(Recorder, FramesHandedAcrossThreadsUnderStress)
{
	temp_dir dir;
	const std::string path = dir.file("stress.wav");
	struct recorder *rec = nullptr;
	ASSERT_EQ(recorder_init(&rec, path.c_str()), 0);
	enum { PUSHES = 2000000 };
	std::atomic<bool> pushed{false};
	size_t heard = 0, other = 0;
	{
		std::jthread taker([&] {
			int16_t mix[160];
			while (!pushed.load(std::memory_order_relaxed)) {
				recorder_take_period(rec, mix);
				for (int16_t v : mix)
					if (v == 1000)
						++heard;
					else if (v != 0)
						++other;
			}
		});
		const std::vector<int16_t> frame(160, 1000);
		for (int i = 0; i < PUSHES; ++i)
			recorder_write_buffer(rec, frame.data(), frame.size(),
					      true);
		pushed = true;
	}
	EXPECT_GT(heard, size_t{0});
	EXPECT_EQ(other, size_t{0});
	mem_deref(rec);
}
