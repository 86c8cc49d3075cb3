/*
 * Datagrams as anyone may send them to an SRTP leg's port: unprotected as
 * RTP and as RTCP by a leg keyed with fixed keys. Every one dropped must
 * be counted and do no harm; a packet the leg protects itself must come
 * back unchanged through the far end's leg.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include "call/call_srtp.h"
#include "sip/sdp_crypto.h"

namespace
{

struct call_srtp *leg(bool answerer, enum sdp_crypto_suite suite)
{
	struct sdp_crypto a, b;
	if (sdp_crypto_local(&a, 1, suite) || sdp_crypto_local(&b, 1, suite))
		abort();
	memset(a.keys[0].key_salt, 0x11, SDP_CRYPTO_KEY_SALT);
	memset(b.keys[0].key_salt, 0x22, SDP_CRYPTO_KEY_SALT);
	struct call_srtp *s = nullptr;
	if (answerer ? call_srtp_alloc(&s, &b, &a)
		     : call_srtp_alloc(&s, &a, &b))
		abort();
	return s;
}

uint64_t dropped(const struct call_srtp *s)
{
	uint64_t n = 0;
	for (int d = 0; d < CALL_SRTP_DROPS; ++d)
		n += call_srtp_dropped(s, static_cast<enum call_srtp_drop>(d));
	return n;
}

struct mbuf *copy(const uint8_t *data, size_t size)
{
	struct mbuf *mb = mbuf_alloc(size + 64);
	if (!mb || mbuf_write_mem(mb, data, size))
		abort();
	mb->pos = 0;
	return mb;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	/* The first byte picks the suite; the rest is the datagram. */
	auto suite = data[0] & 1 ? SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32
				 : SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80;
	++data;
	--size;
	struct call_srtp *ours = leg(false, suite);
	struct call_srtp *theirs = leg(true, suite);

	for (auto *fn : {call_srtp_unprotect, call_srtcp_unprotect}) {
		struct mbuf *mb = copy(data, size);
		uint64_t before = dropped(ours);
		/* libFuzzer sees memcmp's operands, the tag computed with
		 * the fixed key among them, so it may forge a packet: each
		 * refusal is counted, and only refusals. */
		int err = fn(ours, mb);
		if (dropped(ours) != before + (err ? 1 : 0))
			abort();
		mem_deref(mb);
	}

	/* What we protect, the far end takes back unchanged. */
	using fn = int(struct call_srtp *, struct mbuf *);
	const std::pair<fn *, fn *> pairs[] = {
		{call_srtp_protect, call_srtp_unprotect},
		{call_srtcp_protect, call_srtcp_unprotect}};
	for (auto [protect, unprotect] : pairs) {
		struct mbuf *mb = copy(data, size);
		if (!protect(ours, mb)) {
			if (unprotect(theirs, mb) ||
			    mb->end - mb->pos != size ||
			    memcmp(mb->buf + mb->pos, data, size))
				abort();
		}
		mem_deref(mb);
	}
	mem_deref(ours);
	mem_deref(theirs);
	return 0;
}
