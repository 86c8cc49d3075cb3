/* G.711 companding tables, computed at compile time from the ITU-T rules. */
#include <array>
#include <cstddef>
#include "audio/g711.h"

namespace
{

/* µ-law code of a positive magnitude (0 to 32768): drop the two low bits,
 * clip at 8159, add the bias of 33, split into segment and step, and
 * complement the code. */
constexpr uint8_t ulaw_of_magnitude(int mag)
{
	int v = mag >> 2;
	if (v > 8159)
		v = 8159;
	v += 33;
	int seg = 0;
	for (int t = v >> 6; t; t >>= 1)
		++seg;
	if (seg >= 8)
		return 0x80;
	const int code = (seg << 4) | ((v >> (seg + 1)) & 0x0f);
	return uint8_t(~code & 0xff);
}

/* A-law code of a non-negative 16-bit value (or the one's complement of a
 * negative one): drop the three low bits, split into segment and step,
 * invert the even bits and set the sign bit. */
constexpr uint8_t alaw_of_value(int u)
{
	const int v = u >> 3;
	int seg = 0;
	while (seg < 7 && v > (0x20 << seg) - 1)
		++seg;
	int aval = seg << 4;
	aval |= seg < 2 ? (v >> 1) & 0x0f : (v >> seg) & 0x0f;
	return uint8_t(aval ^ 0xd5);
}

constexpr int16_t ulaw_decode(uint8_t code)
{
	if (code == 0xff)
		return 2;
	if (code == 0x7f)
		return -2;
	const int c = ~code & 0xff;
	int t = ((c & 0x0f) << 3) + 0x84;
	t <<= (c & 0x70) >> 4;
	return int16_t((c & 0x80) ? 0x84 - t : t - 0x84);
}

constexpr int16_t alaw_decode(uint8_t code)
{
	const int c = code ^ 0x55;
	int t = (c & 0x0f) << 4;
	const int seg = (c & 0x70) >> 4;
	if (seg == 0)
		t += 8;
	else if (seg == 1)
		t += 0x108;
	else
		t = (t + 0x108) << (seg - 1);
	return int16_t((c & 0x80) ? t : -t);
}

template <std::size_t N, typename T, typename F>
constexpr std::array<T, N> make_table(F f)
{
	std::array<T, N> t{};
	for (std::size_t i = 0; i < N; i++)
		t[i] = f(int(i));
	return t;
}

static_assert(ulaw_of_magnitude(0) == 0xff &&
	      ulaw_of_magnitude(32768) == 0x80);
static_assert(ulaw_of_magnitude(31610) == 0x81);
static_assert(alaw_decode(0xd5) == 8 && alaw_decode(0x55) == -8);

} /* namespace */

/* Every magnitude of one group of eight gives the same code, so the first
 * of the group stands for it. */
extern constexpr std::array<uint8_t, 4096> g711_ulaw_enc =
	make_table<4096, uint8_t>(
		[](int i) { return ulaw_of_magnitude(4 + (i << 3)); });
extern constexpr std::array<uint8_t, 2048> g711_alaw_enc =
	make_table<2048, uint8_t>([](int i) { return alaw_of_value(i << 4); });
extern constexpr std::array<int16_t, 256> g711_ulaw_dec =
	make_table<256, int16_t>(
		[](int c) { return ulaw_decode(uint8_t(c)); });
extern constexpr std::array<int16_t, 256> g711_alaw_dec =
	make_table<256, int16_t>(
		[](int c) { return alaw_decode(uint8_t(c)); });
