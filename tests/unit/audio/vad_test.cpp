/* VAD front end: loading the plug-in and falling back to silkmer, what the
 * plug-in is given, the result mapping, and both engines on real speech. */
#include <gtest/gtest.h>
#include <re.h>
#include <dlfcn.h>
#include "fixtures/audio_fixtures.h"
#include "audio/vad.h"

using namespace audio_fixtures;

namespace
{

const char *const load_failed = "murmex: failed to load libmurmex.so (";
const char *const fallback =
	"murmex: unable to load libmurmex.so, falling back to silkmer\n";

std::string plugin(const char *name)
{
	return program_dir() + "/" + name;
}

bool loaded(const std::string &path)
{
	void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (h)
		dlclose(h);
	return h != nullptr;
}

struct mbuf *packet(const int16_t *samples, size_t n)
{
	struct mbuf *mb = mbuf_alloc(2 * n + 2);
	mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(samples), 2 * n);
	mb->pos = 0;
	return mb;
}

/* Feed the audio in 20 ms packets; the sample offset of each begin and
 * end. */
struct events {
	std::vector<size_t> begins, ends;
};

events feed(struct vad *v, const std::vector<int16_t> &audio)
{
	events e;
	for (size_t off = 0; off + 160 <= audio.size(); off += 160) {
		struct mbuf *mb = packet(audio.data() + off, 160);
		const int r = vad_process(v, mb);
		EXPECT_EQ(mb->pos, 0u);
		mem_deref(mb);
		if (r == VAD_RESULT_SPEECH_BEGIN)
			e.begins.push_back(off);
		else if (r == VAD_RESULT_SPEECH_END)
			e.ends.push_back(off);
		else
			EXPECT_EQ(r, VAD_RESULT_ERROR);
	}
	return e;
}

/* The delays, for the record of a run. */
void report(const events &e, size_t start, size_t stop)
{
	for (size_t b : e.begins)
		printf("speech begin %+ld ms after the sound starts\n",
		       (long(b) - long(start)) / 8);
	for (size_t x : e.ends)
		printf("speech end %+ld ms after the sound stops\n",
		       (long(x) - long(stop)) / 8);
}

class Vad : public testing::Test
{
protected:
	void TearDown() override { vad_plugin_file_set(nullptr); }
};

} /* namespace */

TEST_F(Vad, NoPluginFallsBackEveryTime)
{
	vad_plugin_file_set("/nonexistent-dir/libmurmex.so");
	for (int i = 0; i < 2; i++) {
		testing::internal::CaptureStdout();
		struct vad *v = nullptr;
		vad_init(&v, VAD_ENGINE_TEN);
		fflush(stdout);
		const std::string out = testing::internal::GetCapturedStdout();
		ASSERT_TRUE(v);
		EXPECT_EQ(out.rfind(load_failed, 0), 0u) << out;
		EXPECT_NE(out.find(")\n" + std::string(fallback)),
			  std::string::npos)
			<< out;
		mem_deref(v);
	}
	testing::internal::CaptureStdout();
	EXPECT_EQ(vad_load_test(), VAD_ENGINE_LITE);
	fflush(stdout);
	EXPECT_NE(testing::internal::GetCapturedStdout().find(fallback),
		  std::string::npos);
}

TEST_F(Vad, PluginWithoutResetIsUnloaded)
{
	const std::string path = plugin("libfake_murmex_noreset.so");
	vad_plugin_file_set(path.c_str());
	testing::internal::CaptureStdout();
	EXPECT_EQ(vad_load_test(), VAD_ENGINE_LITE);
	fflush(stdout);
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(out.rfind("murmex: failed to resolve symbols (", 0), 0u)
		<< out;
	EXPECT_NE(out.find("murmex_reset"), std::string::npos) << out;
	EXPECT_NE(out.find(fallback), std::string::npos) << out;
	EXPECT_FALSE(loaded(path));
}

TEST_F(Vad, PluginGetsOneHopPerPacket)
{
	const std::string path = plugin("libfake_murmex.so");
	vad_plugin_file_set(path.c_str());
	struct vad *v = nullptr;
	vad_init(&v, VAD_ENGINE_TEN);
	ASSERT_TRUE(v);

	void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	ASSERT_TRUE(lib) << "the plug-in is loaded and stays loaded";
	auto script = reinterpret_cast<void (*)(const int *, int)>(
		dlsym(lib, "fake_murmex_script"));
	auto calls =
		reinterpret_cast<int (*)()>(dlsym(lib, "fake_murmex_calls"));
	auto last_length = reinterpret_cast<int (*)()>(
		dlsym(lib, "fake_murmex_last_length"));
	auto last_sum = reinterpret_cast<long (*)()>(
		dlsym(lib, "fake_murmex_last_sum"));
	ASSERT_TRUE(script && calls && last_length && last_sum);

	/* Engine results and what the front end makes of them. */
	const int results[] = {2, 3, 4, 1, 0, -1};
	const int mapped[] = {VAD_RESULT_SPEECH_BEGIN, VAD_RESULT_SPEECH_END,
			      VAD_RESULT_ERROR,	       VAD_RESULT_ERROR,
			      VAD_RESULT_ERROR,	       VAD_RESULT_ERROR};
	script(results, 6);

	std::vector<int16_t> tone(160);
	for (size_t i = 0; i < tone.size(); i++)
		tone[i] = int16_t(i % 16 < 8 ? 3000 : -3000);
	for (int i = 0; i < 6; i++) {
		struct mbuf *mb = packet(tone.data(), tone.size());
		EXPECT_EQ(vad_process(v, mb), mapped[i]) << results[i];
		mem_deref(mb);
		EXPECT_EQ(last_length(), 640);
		EXPECT_GT(last_sum(), 320L * 1000);
	}
	EXPECT_EQ(calls(), 6);

	/* A packet that is not 20 ms is resampled all the same. */
	struct mbuf *mb = packet(tone.data(), 80);
	vad_process(v, mb);
	mem_deref(mb);
	EXPECT_EQ(last_length(), 320);

	/* A packet at an odd position in its buffer is read all the same,
	 * and a packet beyond any datagram's size is refused. */
	struct mbuf *odd = mbuf_alloc(2 * tone.size() + 1);
	mbuf_write_u8(odd, 0);
	mbuf_write_mem(odd, reinterpret_cast<const uint8_t *>(tone.data()),
		       2 * tone.size());
	odd->pos = 1;
	vad_process(v, odd);
	EXPECT_EQ(odd->pos, 1u);
	mem_deref(odd);
	EXPECT_EQ(last_length(), 640);
	EXPECT_GT(last_sum(), 320L * 1000);
	std::vector<int16_t> huge(4096);
	mb = packet(huge.data(), huge.size());
	EXPECT_EQ(vad_process(v, mb), VAD_RESULT_ERROR);
	mem_deref(mb);
	EXPECT_EQ(calls(), 8);

	vad_reset(v);
	mem_deref(v);
	dlclose(lib);
}

TEST_F(Vad, DefaultPluginFoundBesideProgram)
{
	/* By name: the test program has no run path, and under a sanitizer
	 * the loader ignores the program's own, so the copy next to the
	 * program is the one found. */
	vad_plugin_file_set(nullptr);
	testing::internal::CaptureStdout();
	EXPECT_EQ(vad_load_test(), VAD_ENGINE_TEN);
	testing::internal::GetCapturedStdout();
	EXPECT_TRUE(loaded(plugin("libmurmex.so")));
}

TEST_F(Vad, UnknownEngineGivesNoHandle)
{
	struct vad *v = reinterpret_cast<struct vad *>(&v);
	vad_init(&v, 3);
	EXPECT_EQ(v, nullptr);
	vad_init(nullptr, VAD_ENGINE_LITE);
	EXPECT_EQ(vad_process(nullptr, nullptr), VAD_RESULT_ERROR);
	vad_reset(nullptr);
}

TEST_F(Vad, LightEngineOnSpeech)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const auto audio = spoken_sentence(dir, 1.0, 1.0);
	ASSERT_GT(audio.size(), 8000u * 3) << "espeak-ng or sox failed";
	const auto [start, stop] = sound_span(audio, 300);

	struct vad *v = nullptr;
	testing::internal::CaptureStdout();
	vad_init(&v, VAD_ENGINE_LITE);
	ASSERT_TRUE(v);
	const events e = feed(v, audio);
	fflush(stdout);
	const std::string out = testing::internal::GetCapturedStdout();
	mem_deref(v);

	report(e, start, stop);
	ASSERT_EQ(e.begins.size(), 1u) << out;
	ASSERT_EQ(e.ends.size(), 1u) << out;
	EXPECT_GE(e.begins[0] + 160, start);
	EXPECT_LE(e.begins[0], start + 8 * 400) << "begin late";
	EXPECT_GE(e.ends[0], stop);
	EXPECT_LE(e.ends[0], stop + 8 * 1000) << "end late";
	EXPECT_NE(out.find("speech began on vad \n"), std::string::npos);
	EXPECT_NE(out.find("speech end on vad \n"), std::string::npos);
}

TEST_F(Vad, PluginEngineOnSpeech)
{
	vad_plugin_file_set(plugin("libmurmex.so").c_str());
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	/* The plug-in waits 3 s of silence before it ends speech. */
	const auto audio = spoken_sentence(dir, 1.0, 4.0);
	ASSERT_GT(audio.size(), 8000u * 6) << "espeak-ng or sox failed";
	const auto [start, stop] = sound_span(audio, 300);

	struct vad *v = nullptr;
	testing::internal::CaptureStdout();
	vad_init(&v, VAD_ENGINE_TEN);
	ASSERT_TRUE(v);
	const events e = feed(v, audio);
	fflush(stdout);
	const std::string out = testing::internal::GetCapturedStdout();
	mem_deref(v);

	report(e, start, stop);
	ASSERT_EQ(e.begins.size(), 1u) << out;
	ASSERT_EQ(e.ends.size(), 1u) << out;
	EXPECT_GE(e.begins[0] + 160, start);
	EXPECT_LE(e.begins[0], start + 8 * 400) << "begin late";
	EXPECT_GE(e.ends[0], stop + 8 * 2900);
	EXPECT_LE(e.ends[0], stop + 8 * 3500) << "end late";
	EXPECT_NE(out.find("speech begin\n"), std::string::npos);
}

TEST_F(Vad, ResetForgetsSpeech)
{
	vad_plugin_file_set(plugin("libmurmex.so").c_str());
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const auto audio = spoken_sentence(dir, 0.5, 0.0);
	ASSERT_FALSE(audio.empty()) << "espeak-ng or sox failed";
	const std::vector<int16_t> silence(8000 * 4);

	for (int engine : {VAD_ENGINE_LITE, VAD_ENGINE_TEN}) {
		struct vad *v = nullptr;
		testing::internal::CaptureStdout();
		vad_init(&v, engine);
		ASSERT_TRUE(v);
		const events speech = feed(v, audio);
		vad_reset(v);
		/* Speech was under way; after the reset the silence that
		 * would end it ends nothing. */
		const events after = feed(v, silence);
		testing::internal::GetCapturedStdout();
		EXPECT_EQ(speech.begins.size(), 1u) << engine;
		EXPECT_TRUE(speech.ends.empty()) << engine;
		EXPECT_TRUE(after.ends.empty()) << engine;
		EXPECT_TRUE(after.begins.empty()) << engine;
		mem_deref(v);
	}
}

TEST_F(Vad, SilenceAndNoiseGiveNoBegin)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const auto noise = white_noise(dir, 5.0);
	ASSERT_EQ(noise.size(), 8000u * 5) << "sox failed";
	const std::vector<int16_t> silence(8000 * 5);

	vad_plugin_file_set(plugin("libmurmex.so").c_str());
	for (int engine : {VAD_ENGINE_LITE, VAD_ENGINE_TEN}) {
		for (const auto *audio : {&silence, &noise}) {
			struct vad *v = nullptr;
			vad_init(&v, engine);
			ASSERT_TRUE(v);
			const events e = feed(v, *audio);
			EXPECT_TRUE(e.begins.empty())
				<< "engine " << engine << " begins at "
				<< e.begins[0]
				<< (audio == &noise ? " (noise)" : "");
			mem_deref(v);
		}
	}
}
