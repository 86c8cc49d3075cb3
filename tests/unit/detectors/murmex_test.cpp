/* The detector plug-in: its event logic driven by tables of frame flags,
 * and the built libmurmex.so loaded as the program loads it. */
#include <gtest/gtest.h>
#include <dlfcn.h>
#include "fixtures/audio_fixtures.h"
#include "../../../murmex/murmex.h"
#include "../../../murmex/murmex_events.h"

using namespace audio_fixtures;

namespace
{

/* The counters of an instance with 20 ms frames, without TEN VAD. */
struct fake_inst {
	int voice_ms = 0;
	int silence_ms = 0;
	int speech_score = 0;
	int hop_size = 320;
	bool speaking = false;
};

std::string frames(int n, char flag)
{
	return std::string(size_t(n), flag);
}

/* Feed the flags ('V', 'U', 'E' for an error) in buffers of per_buffer
 * frames; one result per buffer. */
std::vector<int> drive(fake_inst &s, const std::string &flags, int per_buffer)
{
	std::vector<int> results;
	std::vector<int16_t> buffer(size_t(per_buffer) * 320);
	size_t next = 0;
	auto detect = [&](const int16_t *, int n) {
		EXPECT_EQ(n, 320);
		if (next >= flags.size())
			return -1;
		const char f = flags[next++];
		return f == 'V' ? 1 : f == 'U' ? 0 : 7;
	};
	while (next < flags.size()) {
		const size_t before = next;
		results.push_back(murmex_events::process(
			s, buffer.data(), int(buffer.size() * 2), detect));
		next = std::max(next, before + size_t(per_buffer));
	}
	return results;
}

int first(const std::vector<int> &r, int result)
{
	for (size_t i = 0; i < r.size(); i++) {
		if (r[i] == result)
			return int(i);
	}
	return -1;
}

} /* namespace */

TEST(MurmexEvents, BeginAfterFiveVoicedFrames)
{
	fake_inst s;
	testing::internal::CaptureStdout();
	const auto r = drive(s, frames(8, 'V'), 1);
	fflush(stdout);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "speech begin\n");
	EXPECT_EQ(r, (std::vector<int>{0, 0, 0, 0, 2, 1, 1, 1}));
	EXPECT_EQ(s.speech_score, 200);
}

TEST(MurmexEvents, BeginOnScore)
{
	/* Four voiced, one unvoiced: never 100 ms of voice, the score
	 * stands at 3k after k groups, so 30 is reached at the third frame
	 * of the tenth group. */
	std::string flags;
	for (int i = 0; i < 12; i++)
		flags += "VVVVU";
	fake_inst s;
	s.hop_size = 320;
	testing::internal::CaptureStdout();
	auto r = drive(s, flags, 1);
	testing::internal::GetCapturedStdout();
	/* Four voiced frames in a row are only 80 ms, so the run never
	 * begins speech; the score does. */
	EXPECT_EQ(first(r, MURMEX_RESULT_SPEECH_BEGIN), 9 * 5 + 2);
}

TEST(MurmexEvents, PauseLength)
{
	struct {
		int pause_frames;
		int end_at;
	} cases[] = {{149, -1}, {150, 149}};
	for (const auto &c : cases) {
		fake_inst s;
		testing::internal::CaptureStdout();
		drive(s, frames(5, 'V'), 1);
		const auto r = drive(
			s, frames(c.pause_frames, 'U') + frames(5, 'V'), 1);
		const std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(first(r, MURMEX_RESULT_SPEECH_END), c.end_at)
			<< c.pause_frames;
		/* After an end, the five voiced frames begin anew. */
		EXPECT_EQ(out, c.end_at < 0 ? "speech begin\n"
					    : "speech begin\nspeech end\n"
					      "speech begin\n");
	}
}

TEST(MurmexEvents, LowScoreEndsOnShorterPause)
{
	fake_inst s;
	testing::internal::CaptureStdout();
	drive(s, frames(5, 'V'), 1);
	/* Three unvoiced to one voiced: -2 per group, 200 -> 20 in 90. */
	std::string mixed;
	for (int i = 0; i < 90; i++)
		mixed += "UUUV";
	auto r = drive(s, mixed, 1);
	EXPECT_EQ(first(r, MURMEX_RESULT_SPEECH_END), -1);
	EXPECT_EQ(s.speech_score, 20);
	r = drive(s, frames(20, 'U'), 1);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(first(r, MURMEX_RESULT_SPEECH_END), 9);
}

TEST(MurmexEvents, BeginAndEndInOneBuffer)
{
	fake_inst s;
	testing::internal::CaptureStdout();
	const auto r = drive(s, frames(5, 'V') + frames(150, 'U'), 155);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(r, std::vector<int>{MURMEX_RESULT_SPEECH_BEGIN_AND_END});
	EXPECT_FALSE(s.speaking);
}

TEST(MurmexEvents, RejectedBuffers)
{
	fake_inst s;
	drive(s, frames(3, 'V'), 1);
	std::vector<int16_t> buf(350);
	int calls = 0;
	auto detect = [&](const int16_t *, int) { return ++calls, 1; };

	testing::internal::CaptureStderr();
	EXPECT_EQ(murmex_events::process(s, buf.data(), 700, detect),
		  MURMEX_RESULT_ERROR);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Invalid frame length\n");
	testing::internal::CaptureStderr();
	EXPECT_EQ(murmex_events::process(s, buf.data(), 0, detect),
		  MURMEX_RESULT_ERROR);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(s.voice_ms, 60);

	/* A detector error keeps what the frames before it counted. */
	testing::internal::CaptureStderr();
	const auto r = drive(s, "VE", 2);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Failed to process vad instance\n");
	EXPECT_EQ(r[0], MURMEX_RESULT_ERROR);
	EXPECT_EQ(s.voice_ms, 80);
}

/* The built plug-in, opened by path as a program would by name. */
class MurmexPlugin : public testing::Test
{
protected:
	void SetUp() override
	{
		lib = dlopen((program_dir() + "/libmurmex.so").c_str(),
			     RTLD_NOW | RTLD_LOCAL);
		ASSERT_TRUE(lib) << dlerror();
		create = reinterpret_cast<murmex_create_fn>(
			dlsym(lib, "murmex_create"));
		process = reinterpret_cast<murmex_process_fn>(
			dlsym(lib, "murmex_process"));
		reset = reinterpret_cast<murmex_reset_fn>(
			dlsym(lib, "murmex_reset"));
		destroy = reinterpret_cast<murmex_destroy_fn>(
			dlsym(lib, "murmex_destroy"));
		ASSERT_TRUE(create && process && reset && destroy);
	}
	void TearDown() override
	{
		if (lib)
			dlclose(lib);
	}
	void *lib = nullptr;
	murmex_create_fn create = nullptr;
	murmex_process_fn process = nullptr;
	murmex_reset_fn reset = nullptr;
	murmex_destroy_fn destroy = nullptr;
};

TEST_F(MurmexPlugin, BufferLengths)
{
	murmex_handle_t h = create(320);
	ASSERT_TRUE(h);
	std::vector<int16_t> buf(700);
	EXPECT_EQ(process(h, buf.data(), 640), MURMEX_RESULT_FRAME_SILENCE);
	testing::internal::CaptureStderr();
	EXPECT_EQ(process(h, buf.data(), 700), MURMEX_RESULT_ERROR);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Invalid frame length\n");
	testing::internal::CaptureStderr();
	EXPECT_EQ(process(h, buf.data(), 0), MURMEX_RESULT_ERROR);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	reset(h);
	destroy(h);
}

TEST_F(MurmexPlugin, DetectorCannotBeCreated)
{
	/* The detector stand-in takes only whole 10 ms pieces. */
	testing::internal::CaptureStderr();
	EXPECT_EQ(create(100), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Failed to create vad instance\n");
}
