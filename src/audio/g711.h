/* G.711 companding: table look-ups for one sample in either direction. */
#pragma once

#include <array>
#include <cstdint>

/* µ-law code by magnitude: index (|x| - 4) >> 3 for |x| >= 4. */
extern const std::array<uint8_t, 4096> g711_ulaw_enc;
/* A-law code by 16-bit value: index x >> 4 (x >= 0) or ~x >> 4 (x < 0). */
extern const std::array<uint8_t, 2048> g711_alaw_enc;
/* Linear value of each µ-law and A-law code. */
extern const std::array<int16_t, 256> g711_ulaw_dec;
extern const std::array<int16_t, 256> g711_alaw_dec;

/* Encode one 16-bit sample to µ-law. */
static inline uint8_t g711_linear2ulaw(int16_t x)
{
	/* The magnitude of -32768 is 32768, which the int holds. */
	const int mag = x < 0 ? -int(x) : int(x);
	const uint8_t code = mag < 4 ? 0xff : g711_ulaw_enc[(mag - 4) >> 3];
	return x < 0 ? uint8_t(code & 0x7f) : code;
}

/* Encode one 16-bit sample to A-law. */
static inline uint8_t g711_linear2alaw(int16_t x)
{
	if (x >= 0)
		return g711_alaw_enc[x >> 4];
	return g711_alaw_enc[uint16_t(~x) >> 4] & 0x7f;
}

/* Decode one µ-law code; the two zero codes give +2 and -2. */
static inline int16_t g711_ulaw2linear(uint8_t code)
{
	return g711_ulaw_dec[code];
}

/* Decode one A-law code. */
static inline int16_t g711_alaw2linear(uint8_t code)
{
	return g711_alaw_dec[code];
}
