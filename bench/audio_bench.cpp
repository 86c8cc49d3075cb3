/* Cost per 20 ms packet of the audio path: voice activity detection with
 * each engine (the plug-in's including the resampling to 16 kHz) and the
 * G.711 conversions. "detectors_per_core" is 20 ms divided by the cost of
 * one packet: how many calls one core could serve. */
#include <benchmark/benchmark.h>
#include <re.h>
#include <rem.h>
#include <cmath>
#include <cstring>
#include <vector>
#include "audio/codec.h"
#include "audio/g711.h"
#include "audio/vad.h"

namespace
{

constexpr size_t PACKET = 160; /* 20 ms at 8 kHz */

/* One second of a vowel-like sound (harmonics of 140 Hz with a slow
 * tremolo), which the detectors take as ongoing speech. */
const std::vector<int16_t> &voice()
{
	static const std::vector<int16_t> v = [] {
		std::vector<int16_t> s(8000);
		for (size_t i = 0; i < s.size(); i++) {
			const double t = double(i) / 8000;
			double x = 0;
			for (int h = 1; h <= 12; h++)
				x += std::sin(2 * M_PI * 140 * h * t) / h;
			x *= 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
			s[i] = int16_t(4000 * x);
		}
		return s;
	}();
	return v;
}

void per_core(benchmark::State &state)
{
	state.counters["detectors_per_core"] =
		benchmark::Counter(double(state.iterations()) * 0.020,
				   benchmark::Counter::kIsRate);
}

void vad_bench(benchmark::State &state, int engine)
{
	struct vad *v = nullptr;
	vad_init(&v, engine);
	if (!v || (engine == VAD_ENGINE_TEN && vad_load_test() != engine)) {
		state.SkipWithError("engine not available");
		mem_deref(v);
		return;
	}
	const auto &s = voice();
	struct mbuf *mb = mbuf_alloc(2 * s.size());
	mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(s.data()),
		       2 * s.size());
	size_t off = 0;
	for (auto _ : state) {
		mb->pos = 2 * off;
		mb->end = 2 * (off + PACKET);
		benchmark::DoNotOptimize(vad_process(v, mb));
		off = (off + PACKET) % s.size();
	}
	per_core(state);
	mem_deref(mb);
	mem_deref(v);
}

void BM_vad_process_lite(benchmark::State &state)
{
	vad_bench(state, VAD_ENGINE_LITE);
}

void BM_vad_process_plugin(benchmark::State &state)
{
	vad_bench(state, VAD_ENGINE_TEN);
}

/* The resampling step of the plug-in path on its own. */
void BM_resample_8k_to_16k(benchmark::State &state)
{
	const auto &s = voice();
	int16_t out[2 * PACKET];
	for (auto _ : state) {
		struct auresamp rs;
		auresamp_init(&rs);
		auresamp_setup(&rs, 8000, 1, 16000, 1);
		size_t outc = 2 * PACKET;
		auresamp(&rs, out, &outc, s.data(), PACKET);
		benchmark::DoNotOptimize(out);
	}
}

std::vector<uint8_t> g711_packet(int codec)
{
	std::vector<uint8_t> p(PACKET);
	for (size_t i = 0; i < PACKET; i++)
		p[i] = codec == CODEC_PCMU ? g711_linear2ulaw(voice()[i])
					   : g711_linear2alaw(voice()[i]);
	return p;
}

void BM_convert_to_pcm(benchmark::State &state)
{
	const int codec = int(state.range(0));
	const auto p = g711_packet(codec);
	struct mbuf *mb = mbuf_alloc(PACKET);
	mbuf_write_mem(mb, p.data(), p.size());
	mb->pos = 0;
	for (auto _ : state) {
		struct mbuf *pcm = nullptr;
		convert_to_pcm(&pcm, mb, codec);
		benchmark::DoNotOptimize(pcm);
		mem_deref(pcm);
	}
	mem_deref(mb);
}

void BM_convert_codec(benchmark::State &state)
{
	const int from = int(state.range(0));
	const int to = from == CODEC_PCMU ? CODEC_PCMA : CODEC_PCMU;
	const auto p = g711_packet(from);
	struct mbuf *mb = mbuf_alloc(PACKET);
	mbuf_write_mem(mb, p.data(), p.size());
	mb->pos = 0;
	for (auto _ : state) {
		/* Restore the input so that every round converts the same
		 * bytes; the copy is part of the measured cost. */
		memcpy(mb->buf, p.data(), PACKET);
		convert_codec(mb, uint8_t(from), uint8_t(to));
		benchmark::DoNotOptimize(mb->buf);
	}
	mem_deref(mb);
}

} /* namespace */

BENCHMARK(BM_vad_process_lite);
BENCHMARK(BM_vad_process_plugin);
BENCHMARK(BM_resample_8k_to_16k);
BENCHMARK(BM_convert_to_pcm)->Arg(CODEC_PCMU)->Arg(CODEC_PCMA);
BENCHMARK(BM_convert_codec)->Arg(CODEC_PCMU)->Arg(CODEC_PCMA);
BENCHMARK_MAIN();
