/*
 * Datagrams as anyone may send them to an SRTP leg's port: unprotected as
 * RTP and as RTCP by a leg keyed with fixed keys. Every one dropped must
 * be counted and leave the far end's streams as they were; a packet the
 * leg protects itself must come back unchanged through the far end's.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include "call/call_srtp.h"
#include "sip/libre_check.h"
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

/* A packet of the far end's source, protected by the far end. */
struct mbuf *far_packet(struct call_srtp *theirs, bool rtcp, uint16_t seq)
{
	const uint8_t rtp[] = {0x80,
			       0,
			       uint8_t(seq >> 8),
			       uint8_t(seq),
			       0,
			       0,
			       0,
			       0,
			       0x12,
			       0x34,
			       0x56,
			       0x78,
			       1,
			       2,
			       3,
			       4};
	const uint8_t rr[] = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
	struct mbuf *mb = rtcp ? copy(rr, sizeof(rr)) : copy(rtp, sizeof(rtp));
	if ((rtcp ? call_srtcp_protect : call_srtp_protect)(theirs, mb))
		abort();
	return mb;
}

void far_passes(struct call_srtp *ours, struct call_srtp *theirs, uint16_t seq)
{
	for (bool rtcp : {false, true}) {
		struct mbuf *mb = far_packet(theirs, rtcp, seq);
		if ((rtcp ? call_srtcp_unprotect : call_srtp_unprotect)(ours,
									mb))
			abort();
		mem_deref(mb);
	}
}

} // namespace

/*
 * The first byte picks the suite; then datagrams follow, each after a
 * byte of its length. The leg has heard the far end before them; when it
 * has refused every one of them, the far end's next packets still pass.
 */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	auto suite = data[0] & 1 ? SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32
				 : SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80;
	++data;
	--size;
	struct call_srtp *ours = leg(false, suite);
	struct call_srtp *theirs = leg(true, suite);
	for (uint16_t seq = 40000; seq < 40003; ++seq)
		far_passes(ours, theirs, seq);

	bool accepted = false;
	const uint8_t *first = nullptr;
	size_t first_len = 0;
	while (size) {
		size_t len = data[0] < size - 1 ? data[0] : size - 1;
		const uint8_t *d = data + 1;
		data += 1 + len;
		size -= 1 + len;
		if (!first) {
			first = d;
			first_len = len;
		}
		for (auto *fn : {call_srtp_unprotect, call_srtcp_unprotect}) {
			struct mbuf *mb = copy(d, len);
			uint64_t before = dropped(ours);
			/* libFuzzer sees memcmp's operands, the tag computed
			 * with the fixed key among them, so it may forge a
			 * packet: each refusal is counted, and only those. */
			int err = fn(ours, mb);
			if (dropped(ours) != before + (err ? 1 : 0))
				abort();
			accepted = accepted || !err;
			mem_deref(mb);
		}
	}
	if (!accepted && libre_verified())
		far_passes(ours, theirs, 40003);

	/* What we protect, the far end takes back unchanged. */
	using fn = int(struct call_srtp *, struct mbuf *);
	const std::pair<fn *, fn *> pairs[] = {
		{call_srtp_protect, call_srtp_unprotect},
		{call_srtcp_protect, call_srtcp_unprotect}};
	for (auto [protect, unprotect] : pairs) {
		if (!first)
			break;
		struct mbuf *mb = copy(first, first_len);
		if (!protect(ours, mb)) {
			if (unprotect(theirs, mb) ||
			    mb->end - mb->pos != first_len ||
			    memcmp(mb->buf + mb->pos, first, first_len))
				abort();
		}
		mem_deref(mb);
	}
	mem_deref(ours);
	mem_deref(theirs);
	return 0;
}
