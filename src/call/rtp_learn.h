/*
 * Symmetric RTP: which source's packets a call hears and answers. Shared
 * by the call engine and the WebSocket user agent; pure state, no I/O, so
 * that it can be tested alone.
 *
 * The rule:
 *  - The learning window is open from the call's start and opens again
 *    when the party's SDP (offer or answer) names a media address other
 *    than the one it named before. The first packet in the window, from
 *    whichever source (a far end behind NAT sends from another address
 *    than its SDP says), is learned: it becomes the source heard and the
 *    destination of our media, and the window closes.
 *  - With the window closed only the learned source is heard, however long
 *    it has been silent; a packet from anywhere else is dropped, with one
 *    exception: once the learned source has been silent for
 *    RTP_LEARN_SILENCE_MS, a packet from exactly the address and port of
 *    the party's latest SDP is learned (the party itself, talking again
 *    from where it said it would).
 * So a stranger never takes a call by sending to its port, whether the
 * party talks or pauses; a party that moves says so in a re-INVITE or
 * UPDATE with its new address.
 */
#pragma once

#include <re.h>
#include <cstdint>

enum {
	RTP_LEARN_SILENCE_MS = 2000,
};

struct rtp_learn {
	bool learning;	 /* the window is open */
	bool latched;	 /* src is set */
	struct sa src;	 /* the learned source */
	uint64_t src_ms; /* monotonic ms of its latest packet */
	bool sdp_set;	 /* sdp is set */
	struct sa sdp;	 /* media address of the party's latest SDP */
};

enum rtp_learn_verdict {
	RTP_LEARN_DROP,	 /* a stranger's packet */
	RTP_LEARN_KNOWN, /* from the learned source */
	RTP_LEARN_NEW,	 /* learned (again): our media goes to its source */
};

/* A new call: nothing learned, the window open. */
void rtp_learn_init(struct rtp_learn *l);
/* The party's SDP names addr (an unspecified address, a hold, changes
 * nothing); true when that opened the window. */
bool rtp_learn_sdp(struct rtp_learn *l, const struct sa *addr);
/* A packet from src arrived at now_ms (monotonic): hear it or not. */
enum rtp_learn_verdict rtp_learn_packet(struct rtp_learn *l,
					const struct sa *src, uint64_t now_ms);
