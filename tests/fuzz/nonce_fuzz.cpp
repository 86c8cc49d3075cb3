/*
 * Nonces as a client sends them back. The first byte picks the mode:
 * even, the rest is the nonce text of a request checked with a fixed
 * secret, clock and source, as the registrar does; odd, the rest is split
 * into the fields (time, secret, clock, lifetime, source) and a nonce made
 * from them must check good, from another secret or source EAUTH, and
 * before its time ETIMEDOUT. Nothing may crash whatever the text.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "registrar/channel_auth.h"

namespace
{

const uint64_t SECRET = 0x0123456789abcdefULL;
const uint64_t NOW = 0x676f1a2bULL;

/* Takes n bytes from the front of the input as a little-endian number. */
uint64_t take(const uint8_t *&p, size_t &left, size_t n)
{
	uint64_t v = 0;
	for (size_t i = 0; i < n && left; ++i, ++p, --left)
		v |= static_cast<uint64_t>(*p) << (8 * i);
	return v;
}

void check_text(const uint8_t *data, size_t size)
{
	struct sa v4, v6;
	sa_set_str(&v4, "192.0.2.7", 5060);
	sa_set_str(&v6, "2001:db8::7", 5060);
	struct pl pl;
	pl.p = reinterpret_cast<const char *>(data);
	pl.l = size;
	const struct sa *srcs[] = {&v4, &v6, nullptr};
	for (const struct sa *src : srcs) {
		int err = nonce_check(&pl, NONCE_EXPIRES, NOW, SECRET, src);
		if (err && err != EINVAL && err != EAUTH && err != ETIMEDOUT)
			abort();
	}
}

void round_trip(const uint8_t *p, size_t left)
{
	uint64_t t = take(p, left, 8);
	uint64_t secret = take(p, left, 8);
	uint64_t age = take(p, left, 8);
	uint32_t expires = static_cast<uint32_t>(take(p, left, 4));
	struct sa src;
	if (take(p, left, 1) & 1) {
		uint8_t a6[16];
		for (uint8_t &b : a6)
			b = static_cast<uint8_t>(take(p, left, 1));
		sa_set_in6(&src, a6, 5060);
	} else {
		sa_set_in(&src, static_cast<uint32_t>(take(p, left, 4)), 5060);
	}

	std::string n = nonce_make(t, secret, &src);
	struct pl pl;
	pl_set_str(&pl, n.c_str());

	/* Any age within the lifetime, without wrapping the clock. */
	uint64_t room = UINT64_MAX - t;
	uint64_t d = age % (static_cast<uint64_t>(expires) + 1);
	if (d > room)
		d = room;
	if (nonce_check(&pl, expires, t + d, secret, &src))
		abort();
	if (nonce_check(&pl, expires, t + d, secret ^ 1, &src) != EAUTH)
		abort();
	struct sa other = src;
	sa_set_port(&other, 5061); /* the port is no part of it */
	if (nonce_check(&pl, expires, t + d, secret, &other))
		abort();
	if (sa_af(&src) == AF_INET)
		sa_set_in(&other, sa_in(&src) ^ 1, 5060);
	else
		sa_set_str(&other, "192.0.2.7", 5060);
	if (nonce_check(&pl, expires, t + d, secret, &other) != EAUTH)
		abort();
	if (t && nonce_check(&pl, expires, t - 1, secret, &src) != ETIMEDOUT)
		abort();

	/* Whatever is left is more nonce text. */
	check_text(p, left);
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	if (data[0] & 1)
		round_trip(data + 1, size - 1);
	else
		check_text(data + 1, size - 1);
	return 0;
}
