/*
 * The call engine's own reading of outside input: the far end's SDP before
 * the call takes it, SIP INFO key bodies, RFC 4733 event payloads and the
 * few SIP header checks made before libre reads a message. Pure functions
 * of their arguments, so that they can be tested and fuzzed alone.
 */
#pragma once

#include <re.h>
#include <cstddef>
#include <cstdint>

/* What a usable SDP offer or answer says about its audio. */
struct sdp_check {
	int pt;	   /* first common audio format (PCMU or PCMA) */
	bool hold; /* connection address 0.0.0.0 or ::, a re-offer's hold */
};

/*
 * Check an SDP body before the call takes it: the first audio line needs
 * a port of 1-65535, payload types of 0-127, a numeric unicast connection
 * address and a common audio format (PCMU or PCMA). An unspecified address
 * is a hold (RFC 3264, 8.4) and only allowed in a re-offer (reoffer true).
 * 0 when usable; EPROTO without a common audio format, EINVAL otherwise.
 */
int sdp_body_check(const char *p, size_t n, bool reoffer,
		   struct sdp_check *out);

/* An address RTP may be sent to: set, not multicast or broadcast. */
bool rtp_addr_usable(const struct sa *sa);

/*
 * An RTP payload (mb's position to its end) of a packet with the padding
 * bit pad: its padding taken off the end. The last octet counts the
 * padding, itself included (RFC 3550, 5.1); 0, or EBADMSG when that count
 * is 0 or exceeds the payload (the packet is invalid).
 */
int rtp_unpad(bool pad, struct mbuf *mb);

/* A UDP datagram's largest size: a buffer this large takes any whole. */
enum { RTP_DATAGRAM_MAX = 65536 };

/*
 * The key of an application/dtmf-relay body ("Signal=5\r\nDuration=160"):
 * its RFC 4733 event code (0-9, 10 '*', 11 '#', 12-15 'A'-'D'); 0 or
 * EBADMSG when the signal or the duration is missing.
 */
int dtmf_relay_decode(const char *p, size_t n, int *event);

/*
 * RFC 4733 events of one RTP stream. Each event is told once, when its
 * first end packet arrives, and an event is known by its RTP timestamp, so
 * that lost start packets, repeated end packets and the same key pressed
 * twice are all told right. An event whose end packets are all lost is
 * told when the next event starts; a late packet of an event older than
 * the newest one seen tells nothing.
 */
struct telev_rx {
	bool pending;	     /* an event has started and not been told */
	bool told_valid;     /* told_ts is set */
	uint32_t pending_ts; /* RTP timestamp of the pending event */
	int pending_event;
	uint32_t told_ts; /* RTP timestamp of the event told last */
};

/*
 * Feed one event payload with its packet's RTP timestamp. Returns the
 * number of events to tell (0-2) and writes them, oldest first, to
 * events[]; negative when the payload is not an event (too short, or an
 * event code above 15, which names no key).
 */
int telev_rx_packet(struct telev_rx *rx, const uint8_t *p, size_t n,
		    uint32_t ts, int events[2]);

/*
 * Content-Length as RFC 3261 (20.14) writes it: one to nine decimal
 * digits, so that the value fits any length the stack keeps.
 */
bool sip_clen_valid(const struct pl *val);

/*
 * A branch for a request whose top Via has none (an RFC 2543 client),
 * made from what RFC 3261 (17.2.3) matches such requests by: the
 * Request-URI, the From tag, the Call-ID, the CSeq number and the top
 * Via. A request, its retransmissions, its CANCEL and the ACK of a
 * non-2xx answer get the same branch. Written to buf as text.
 */
int sip_rfc2543_branch(char *buf, size_t size, const struct pl *ruri,
		       const struct pl *from_tag, const struct pl *callid,
		       uint32_t cseq, const struct pl *via);

/*
 * Give a request whose top Via has no branch (RFC 2543) the branch of
 * sip_rfc2543_branch, written into the Via in the buffer from its
 * position on, so that the stack, which needs one, can take the request
 * and match its retransmissions, CANCEL and ACK. 0 when added; EALREADY
 * when the Via has a branch; ENOENT without a Via; ENODATA while the
 * header has not ended; EINVAL for anything but a request.
 */
int sip_rfc2543_fix(struct mbuf *mb);

/*
 * The hops a request's Max-Forwards leaves (RFC 3261, 20.22), at most
 * most: a value of digits only; most when the header is absent or is no
 * number, so that only a real 0 stops a request.
 */
int sip_maxfwd_value(const struct pl *val, int most);

using sip_decode_fn = int(struct sip_msg **, struct mbuf *);

/*
 * Decode one SIP message from mb's position with real (libre's decoder)
 * and frame it the way the stream transports then read it: a request
 * whose top Via has no branch is given one (sip_rfc2543_fix), also when
 * its header comes in several reads; a Content-Length that is no length,
 * or two that name different lengths, sets *bad_clen and makes the
 * message take the rest of the buffer as its body (it is to be answered
 * 400 and its connection closed). Same results as real otherwise.
 */
int sip_msg_decode_framed(sip_decode_fn *real, struct sip_msg **msgp,
			  struct mbuf *mb, bool *bad_clen);
