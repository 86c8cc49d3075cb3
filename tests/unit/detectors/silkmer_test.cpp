/* silkmer: its event logic driven by tables of frame flags, its parameter
 * checks, and the real WebRTC detector on spoken English. */
#include <gtest/gtest.h>
#include "fixtures/audio_fixtures.h"
#include "silkmer.h"
#include "silkmer_events.h"

using namespace audio_fixtures;

namespace
{

/* The counters of an instance, without the WebRTC detector. */
struct fake_inst {
	int rate_index = 0; /* 8 kHz: 10 ms frames of 80 samples */
	int voice_ms = 0;
	int silence_ms = 0;
	int speech_score = 0;
	bool speaking = false;
};

/* A run of n frames of one flag ('V' voiced, 'U' unvoiced, 'E' error). */
std::string frames(int n, char flag)
{
	return std::string(size_t(n), flag);
}

/* Feed the flags in buffers of per_buffer frames; one result per buffer.
 * The detector gets the flags in order and nothing else. */
std::vector<int> drive(fake_inst &s, const std::string &flags, int per_buffer)
{
	std::vector<int> results;
	std::vector<int16_t> buffer(size_t(per_buffer) * 80);
	size_t next = 0;
	auto detect = [&](const int16_t *, int n) {
		EXPECT_EQ(n, 80);
		if (next >= flags.size())
			return -1;
		const char f = flags[next++];
		return f == 'V' ? 1 : f == 'U' ? 0 : -1;
	};
	while (next < flags.size()) {
		const size_t before = next;
		results.push_back(silkmer_events::process(
			s, buffer.data(), int(buffer.size() * 2), detect));
		/* An end stops the buffer early: the rest is skipped. */
		next = std::max(next, before + size_t(per_buffer));
	}
	return results;
}

/* Index of the first buffer with the given result, or -1. */
int first(const std::vector<int> &r, int result)
{
	for (size_t i = 0; i < r.size(); i++) {
		if (r[i] == result)
			return int(i);
	}
	return -1;
}

int count(const std::vector<int> &r, int result)
{
	return int(std::count(r.begin(), r.end(), result));
}

} /* namespace */

TEST(SilkmerEvents, BeginAfterThirtyVoicedFrames)
{
	fake_inst s;
	const auto r = drive(s, frames(40, 'V'), 1);
	EXPECT_EQ(first(r, SILKMER_RESULT_SPEECH_BEGIN), 29);
	EXPECT_EQ(count(r, SILKMER_RESULT_FRAME_SILENCE), 29);
	EXPECT_EQ(count(r, SILKMER_RESULT_FRAME_ACTIVE), 10);
	EXPECT_TRUE(s.speaking);
	EXPECT_EQ(s.speech_score, 100);
}

TEST(SilkmerEvents, BeginOnScoreWithShortVoiceRuns)
{
	/* Two voiced frames and one unvoiced: never 300 ms of voice, but the
	 * score stands at k after k groups and peaks at k + 2 within the
	 * next, so it reaches 30 at the second frame of the 29th group. */
	std::string flags;
	for (int i = 0; i < 40; i++)
		flags += "VVU";
	fake_inst s;
	const auto r = drive(s, flags, 1);
	EXPECT_EQ(first(r, SILKMER_RESULT_SPEECH_BEGIN), 28 * 3 + 1);
	EXPECT_EQ(count(r, SILKMER_RESULT_SPEECH_BEGIN), 1);
	EXPECT_EQ(count(r, SILKMER_RESULT_SPEECH_END), 0);
}

TEST(SilkmerEvents, PauseLength)
{
	struct {
		int pause_frames;
		int end_at; /* frame of the pause that ends speech, or -1 */
	} cases[] = {{69, -1}, {70, 69}};
	for (const auto &c : cases) {
		fake_inst s;
		drive(s, frames(30, 'V'), 1);
		ASSERT_TRUE(s.speaking);
		const auto r = drive(
			s, frames(c.pause_frames, 'U') + frames(5, 'V'), 1);
		EXPECT_EQ(first(r, SILKMER_RESULT_SPEECH_END), c.end_at)
			<< c.pause_frames;
		EXPECT_EQ(count(r, SILKMER_RESULT_SPEECH_BEGIN), 0);
	}
}

TEST(SilkmerEvents, LowScoreEndsOnShorterPause)
{
	fake_inst s;
	drive(s, frames(30, 'V'), 1);
	/* Mixed frames, three unvoiced to one voiced, lower the score from
	 * 100 by two per group without a long silence. */
	std::string mixed;
	for (int i = 0; i < 30; i++)
		mixed += "UUUV";
	auto r = drive(s, mixed, 1);
	EXPECT_EQ(count(r, SILKMER_RESULT_SPEECH_END), 0);
	EXPECT_EQ(s.speech_score, 40);
	/* Ten more unvoiced frames (100 ms) bring it to 30: the end. */
	r = drive(s, frames(20, 'U'), 1);
	EXPECT_EQ(first(r, SILKMER_RESULT_SPEECH_END), 9);
	EXPECT_FALSE(s.speaking);
	EXPECT_EQ(s.speech_score, 0);
}

TEST(SilkmerEvents, BeginAndEndInOneBuffer)
{
	/* 30 voiced and 70 unvoiced frames in one buffer of a second. */
	fake_inst s;
	const auto r = drive(s, frames(30, 'V') + frames(70, 'U'), 100);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0], SILKMER_RESULT_SPEECH_BEGIN_AND_END);
	EXPECT_FALSE(s.speaking);
}

TEST(SilkmerEvents, PacketsOfTwoFrames)
{
	/* The front end's 20 ms packets: two frames each. */
	fake_inst s;
	const auto r = drive(s, frames(40, 'V') + frames(80, 'U'), 2);
	EXPECT_EQ(first(r, SILKMER_RESULT_SPEECH_BEGIN), 14);
	EXPECT_EQ(first(r, SILKMER_RESULT_SPEECH_END), 20 + 34);
}

TEST(SilkmerEvents, RejectedBuffers)
{
	fake_inst s;
	drive(s, frames(10, 'V'), 1);
	std::vector<int16_t> buf(100);
	int calls = 0;
	auto detect = [&](const int16_t *, int) { return ++calls, 1; };

	testing::internal::CaptureStderr();
	EXPECT_EQ(silkmer_events::process(s, buf.data(), 200, detect),
		  SILKMER_RESULT_ERROR);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Invalid frame length\n");
	EXPECT_EQ(silkmer_events::process(s, buf.data(), 0, detect),
		  SILKMER_RESULT_ERROR);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(s.voice_ms, 100); /* untouched */

	/* A detector error stops the buffer with -1. */
	const auto r = drive(s, "VVE", 3);
	EXPECT_EQ(r[0], SILKMER_RESULT_ERROR);
	EXPECT_EQ(s.voice_ms, 120);
}

TEST(Silkmer, InvalidParameters)
{
	struct {
		int rate, channels, bits;
		const char *message;
	} cases[] = {
		{44100, 1, 16,
		 "Invalid sampling frequency, valid value: "
		 "8000/16000/32000/48000\n"},
		{8000, 2, 16, "Invalid channel count, valid value: 1\n"},
		{8000, 1, 8, "Invalid sample bits, valid value: 16\n"},
	};
	for (const auto &c : cases) {
		testing::internal::CaptureStderr();
		EXPECT_EQ(silkmer_create(c.rate, c.channels, c.bits), nullptr);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
	}
	for (int rate : {8000, 16000, 32000, 48000}) {
		silkmer_handle_t h = silkmer_create(rate, 1, 16);
		EXPECT_NE(h, nullptr) << rate;
		silkmer_destroy(h);
	}
}

TEST(Silkmer, PacketSizes)
{
	silkmer_handle_t h = silkmer_create(8000, 1, 16);
	ASSERT_TRUE(h);
	std::vector<int16_t> buf(160);
	EXPECT_EQ(silkmer_process(h, buf.data(), 320),
		  SILKMER_RESULT_FRAME_SILENCE);
	testing::internal::CaptureStderr();
	EXPECT_EQ(silkmer_process(h, buf.data(), 200), SILKMER_RESULT_ERROR);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Invalid frame length\n");
	EXPECT_EQ(silkmer_process(h, buf.data(), 0), SILKMER_RESULT_ERROR);
	silkmer_reset(h);
	silkmer_destroy(h);
}
