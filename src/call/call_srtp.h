/*
 * A leg's SRTP (RFC 3711): the keys of one offer/answer, ours to protect
 * what the switch sends and the far end's to unprotect what it receives,
 * on libre's srtp. Packets are whole RTP or RTCP datagrams in an mbuf,
 * from its position to its end, changed in place. Packets refused on
 * receipt are counted by cause, for the leg's counters.
 *
 * Any thread may call these functions: each direction has a lock, since
 * the relay receives on the main thread while pacing threads send.
 */
#pragma once

#include <re.h>
#include <cstdint>

struct sdp_crypto;
struct call_srtp;

/* Why a received packet was dropped. */
enum call_srtp_drop {
	CALL_SRTP_DROP_AUTH,   /* its authentication tag was wrong */
	CALL_SRTP_DROP_REPLAY, /* seen already, or older than the window */
	CALL_SRTP_DROP_OTHER,  /* malformed, too far ahead, key worn out */
	CALL_SRTP_DROPS
};

/*
 * The SRTP of a leg whose own line is local (our key) and whose far end's
 * is remote (its key), both of one suite that sdp_crypto_usable accepts.
 * Nothing keeps a copy of either key but libre's derived session keys.
 * 0, EINVAL or ENOTSUP for lines that cannot be honoured, ENOMEM.
 */
int call_srtp_alloc(struct call_srtp **sp, const struct sdp_crypto *local,
		    const struct sdp_crypto *remote);

/*
 * Protect an RTP packet to send: encrypt its payload, append the tag (10
 * or 4 bytes; SRTCP adds 14 or 8), so mb must be able to grow. 0, or
 * EKEYEXPIRED once our key has protected as many packets as its lifetime
 * allows (a new offer must then bring a new key).
 */
int call_srtp_protect(struct call_srtp *s, struct mbuf *mb);

/*
 * Unprotect a received SRTP packet: check its tag and index, decrypt it
 * and take the tag off, leaving the plain packet from mb's position to
 * its end. 0, or the drop's errno (EAUTH, EALREADY, ...), counted by its
 * cause; the packet is then garbage, and the far end's streams are as
 * they were before it.
 */
int call_srtp_unprotect(struct call_srtp *s, struct mbuf *mb);

/* The same for RTCP (RFC 3711, 3.4): index and E flag, then the tag. A
 * refused packet leaves the far end's streams as they were. */
int call_srtcp_protect(struct call_srtp *s, struct mbuf *mb);
int call_srtcp_unprotect(struct call_srtp *s, struct mbuf *mb);

/* Received packets dropped for cause so far. */
uint64_t call_srtp_dropped(const struct call_srtp *s,
			   enum call_srtp_drop cause);
