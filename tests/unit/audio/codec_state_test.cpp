/* The per-stream codecs: speech through each and back, Opus stereo heard
 * in mono, lost packets filled with a frame of the right length, and bad
 * payloads refused with an error. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include <random>
#include <vector>
#include "cxx/ref.h"
#include "fixtures/audio_fixtures.h"
#include "audio/codec.h"

using namespace audio_fixtures;

namespace
{

using packets = std::vector<std::vector<uint8_t>>;

cxx::ref<struct codec_state> open(const char *name,
				  const struct codec_param *prm = nullptr)
{
	cxx::ref<struct codec_state> cs;
	EXPECT_EQ(0, codec_state_alloc(cs.out(), codec_find(name), prm));
	return cs;
}

/* pcm (channels interleaved) in 20 ms frames. */
packets encode_all(struct codec_state *cs, const std::vector<int16_t> &pcm,
		   unsigned channels)
{
	const size_t frame = codec_state_desc(cs)->srate / 50 * channels;
	packets out;
	for (size_t i = 0; i + frame <= pcm.size(); i += frame) {
		std::vector<uint8_t> p(1500);
		size_t len = p.size();
		EXPECT_EQ(0, codec_encode(cs, p.data(), &len, &pcm[i], frame));
		p.resize(len);
		out.push_back(p);
	}
	return out;
}

std::vector<int16_t> decode_all(struct codec_state *cs, const packets &in)
{
	std::vector<int16_t> out;
	for (const auto &p : in) {
		std::vector<int16_t> pcm(codec_decode_max(cs, p.size()));
		size_t n = pcm.size();
		EXPECT_EQ(0, codec_decode(cs, pcm.data(), &n, p.data(),
					  p.size()));
		out.insert(out.end(), pcm.begin(), pcm.begin() + long(n));
	}
	return out;
}

} /* namespace */

TEST(CodecState, SpeechRoundTrip)
{
	static const struct {
		const char *name;
		uint32_t clock, srate;
		int pt;
		size_t bytes; /* of a 20 ms packet, 0 for a variable size */
	} cases[] = {
		{"PCMU", 8000, 8000, 0, 160},
		{"pcma", 8000, 8000, 8, 160},
		{"G722", 8000, 16000, 9, 160},
		{"opus", 48000, 48000, 111, 0},
	};
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const struct codec_desc *d = codec_find(c.name);
		ASSERT_TRUE(d);
		EXPECT_EQ(c.clock, d->clock_rate);
		EXPECT_EQ(c.srate, d->srate);
		EXPECT_EQ(c.pt, d->pt);
		/* A 20 ms frame moves the RTP clock by 20 ms of its rate. */
		EXPECT_EQ(c.clock / 50, codec_ts_units(d, c.srate / 50));
		if (c.pt != 111) {
			EXPECT_EQ(d, codec_find_pt(c.pt));
		}

		const auto speech =
			spoken_sentence(dir, 0.2, 0.2, int(c.srate));
		ASSERT_GT(speech.size(), c.srate);
		auto enc = open(c.name), dec = open(c.name);
		const packets p = encode_all(enc.get(), speech, 1);
		ASSERT_EQ(speech.size() / (c.srate / 50), p.size());
		for (const auto &pk : p)
			EXPECT_EQ(c.bytes ? c.bytes : pk.size(), pk.size());
		const auto out = decode_all(dec.get(), p);
		EXPECT_EQ(p.size() * (c.srate / 50), out.size());
		EXPECT_GT(aligned_correlation(speech, out, c.srate / 50), 0.9);
	}
	EXPECT_FALSE(codec_find("G729"));
	EXPECT_FALSE(codec_find_pt(18));
}

TEST(CodecState, OpusStereoHeardInMono)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const auto speech = spoken_sentence(dir, 0.2, 0.2, 48000);
	ASSERT_GT(speech.size(), 48000u);
	/* The voice on both channels, softer on the right. */
	std::vector<int16_t> stereo(2 * speech.size());
	for (size_t i = 0; i < speech.size(); i++) {
		stereo[2 * i] = speech[i];
		stereo[2 * i + 1] = int16_t(speech[i] / 2);
	}
	struct codec_param st = {};
	st.enc_channels = 2;
	st.dec_channels = 2;
	auto enc = open("opus", &st);
	auto mono = open("opus"), both = open("opus", &st);
	EXPECT_EQ(1u, codec_state_dec_channels(mono.get()));
	const packets p = encode_all(enc.get(), stereo, 2);

	const auto out = decode_all(mono.get(), p);
	EXPECT_EQ(p.size() * 960, out.size());
	EXPECT_GT(aligned_correlation(speech, out, 960), 0.9);
	EXPECT_EQ(p.size() * 1920, decode_all(both.get(), p).size());
}

TEST(CodecState, LostPacketGivesAFrame)
{
	static const struct {
		const char *name;
		size_t frame;
	} cases[] = {{"PCMU", 160}, {"G722", 320}, {"opus", 960}};
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const struct codec_desc *d = codec_find(c.name);
		const auto speech =
			spoken_sentence(dir, 0.2, 0.2, int(d->srate));
		struct codec_param fec = {};
		fec.fec = true;
		auto enc = open(c.name, &fec), dec = open(c.name);
		const packets p = encode_all(enc.get(), speech, 1);
		ASSERT_GT(p.size(), 40u);
		/* Packet k, in the middle of the sentence, is lost: those
		 * before arrive, then k + 1 stands in for it (its FEC for
		 * Opus), then nothing is known of the next. */
		const size_t k = p.size() / 2;
		decode_all(dec.get(), packets(p.begin(), p.begin() + long(k)));
		std::vector<int16_t> pcm(5760);
		size_t n = pcm.size();
		EXPECT_EQ(0,
			  codec_decode_lost(dec.get(), pcm.data(), &n,
					    p[k + 1].data(), p[k + 1].size()));
		EXPECT_EQ(c.frame, n);
		n = pcm.size();
		EXPECT_EQ(0, codec_decode_lost(dec.get(), pcm.data(), &n,
					       nullptr, 0));
		EXPECT_EQ(c.frame, n);
		n = c.frame - 1;
		EXPECT_EQ(EOVERFLOW, codec_decode_lost(dec.get(), pcm.data(),
						       &n, nullptr, 0));
	}
}

/* Every fourth packet lost: a decoder that fills each gap from the next
 * packet's FEC hears more of the sentence than one that conceals. */
TEST(CodecState, OpusFecRecoversLostSpeech)
{
	temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const auto speech = spoken_sentence(dir, 0.2, 0.2, 48000);
	struct codec_param fec = {};
	fec.fec = true;
	auto enc = open("opus", &fec);
	const packets p = encode_all(enc.get(), speech, 1);
	double heard[2];
	for (int use_fec = 0; use_fec < 2; use_fec++) {
		auto dec = open("opus");
		std::vector<int16_t> out, pcm(5760);
		for (size_t k = 0; k + 1 < p.size(); k++) {
			size_t n = pcm.size();
			if (k % 4 == 3)
				EXPECT_EQ(0, codec_decode_lost(
						     dec.get(), pcm.data(), &n,
						     use_fec ? p[k + 1].data()
							     : nullptr,
						     use_fec ? p[k + 1].size()
							     : 0));
			else
				EXPECT_EQ(0,
					  codec_decode(dec.get(), pcm.data(),
						       &n, p[k].data(),
						       p[k].size()));
			out.insert(out.end(), pcm.begin(),
				   pcm.begin() + long(n));
		}
		heard[use_fec] = aligned_correlation(speech, out, 960);
	}
	/* About 0.80 concealed and 0.96 with FEC. */
	EXPECT_GT(heard[1], 0.9);
	EXPECT_GT(heard[1], heard[0] + 0.1);
}

TEST(CodecState, OpusDtxSendsNothingInSilence)
{
	struct codec_param dtx = {};
	dtx.dtx = true;
	auto enc = open("opus", &dtx), dec = open("opus");
	const std::vector<int16_t> silence(48000);
	const packets p = encode_all(enc.get(), silence, 1);
	size_t skipped = 0;
	for (const auto &pk : p)
		skipped += pk.empty();
	EXPECT_GT(skipped, 0u);
	/* What was sent decodes, and a gap is concealed. */
	packets sent;
	for (const auto &pk : p)
		if (!pk.empty())
			sent.push_back(pk);
	EXPECT_EQ(sent.size() * 960, decode_all(dec.get(), sent).size());
	/* A far end's DTX frame: a TOC byte (hybrid, 20 ms) and no data
	 * (RFC 6716 3.2.1). */
	const uint8_t toc_only = 0x78;
	int16_t pcm[960];
	size_t n = 960;
	EXPECT_EQ(0, codec_decode(dec.get(), pcm, &n, &toc_only, 1));
	EXPECT_EQ(960u, n);
}

TEST(CodecState, BadPayloadsAndFramesAreRefused)
{
	/* Opus packets that break RFC 6716 3: a code 3 packet without its
	 * frame count, with no frames, with 63 frames of 20 ms (over 120
	 * ms), and a code 2 packet whose first length runs past its end. */
	static const struct {
		const char *name;
		std::vector<uint8_t> payload;
		int err;
	} cases[] = {
		{"PCMU", {}, EINVAL},
		{"G722", {}, EINVAL},
		{"opus", {}, EINVAL},
		{"opus", {0x0b}, EPROTO},
		{"opus", {0x0b, 0x00}, EPROTO},
		{"opus", {0x0b, 0x3f, 1, 2, 3}, EPROTO},
		{"opus", {0x0a, 0xfa, 1, 2, 3}, EPROTO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto cs = open(c.name);
		int16_t pcm[5760];
		size_t n = 5760;
		const uint8_t none = 0;
		EXPECT_EQ(c.err,
			  codec_decode(cs.get(), pcm, &n,
				       c.payload.empty() ? &none
							 : c.payload.data(),
				       c.payload.size()));
	}

	/* Garbage never crashes and never writes past the buffer. */
	std::mt19937 rng(7);
	auto opus = open("opus");
	for (int i = 0; i < 2000; i++) {
		std::vector<uint8_t> g(1 + rng() % 200);
		for (auto &b : g)
			b = uint8_t(rng());
		std::vector<int16_t> pcm(
			codec_decode_max(opus.get(), g.size()));
		size_t n = pcm.size();
		const int err = codec_decode(opus.get(), pcm.data(), &n,
					     g.data(), g.size());
		EXPECT_TRUE(err == 0 || err == EPROTO) << err;
		EXPECT_LE(n, pcm.size());
	}

	/* A buffer too short, frames the encoders cannot take, channels
	 * G.711 does not have. */
	auto g722 = open("G722");
	int16_t pcm[960] = {};
	uint8_t out[1500];
	const uint8_t pay[160] = {};
	size_t n = 319, len = sizeof(out);
	EXPECT_EQ(EOVERFLOW, codec_decode(g722.get(), pcm, &n, pay, 160));
	EXPECT_EQ(EINVAL, codec_encode(g722.get(), out, &len, pcm, 319));
	len = sizeof(out);
	EXPECT_EQ(EINVAL, codec_encode(opus.get(), out, &len, pcm, 950));
	struct codec_param st = {};
	st.enc_channels = 2;
	cxx::ref<struct codec_state> cs;
	EXPECT_EQ(EINVAL,
		  codec_state_alloc(cs.out(), codec_find("PCMU"), &st));
	EXPECT_EQ(EINVAL, codec_state_alloc(cs.out(), nullptr, nullptr));
}
