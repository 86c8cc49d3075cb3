/*
 * Batched RTP input and output for calls' media sockets: every packet
 * waiting on a socket is read with one system call, and the packets
 * relayed during one pass of the main loop leave together at its end
 * (through io_uring, one system call for all of them). Main thread.
 */
#pragma once

#include <re.h>
#include <cstdint>

struct relay_rx;

/*
 * Read the RTP socket rs in batches and hand each RTP packet to recvh, as
 * rtp_listen's handler would be, until *rxp is released (release it
 * before the socket's owner lets the socket go); arg is a libre object,
 * referenced while a batch is handed out. Other packets (STUN's answers)
 * go to the socket's UDP helper of layer helper_layer, if it has one.
 */
int relay_listen(struct relay_rx **rxp, struct rtp_sock *rs, rtp_recv_h *recvh,
		 void *arg, int helper_layer);
/*
 * Queue one RTP packet on rs to dst, its header written now (the payload
 * at mb's position, with room for the header in front of it); it leaves
 * at the end of the loop's pass. The caller serialises rs's sequence
 * counter with any other sender on it.
 */
int relay_send(struct rtp_sock *rs, const struct sa *dst, bool ext,
	       bool marker, uint8_t pt, uint32_t ts, struct mbuf *mb);
/* Queue one whole datagram of len bytes at p (an SRTP packet already
 * protected) on rs's socket to dst, as relay_send does. */
int relay_queue(struct rtp_sock *rs, const struct sa *dst, const uint8_t *p,
		size_t len);
/* Unprotect every RTP packet the reader gets with s (referenced; NULL:
 * plain RTP again) before it is handed on; a refused one is dropped. */
struct call_srtp;
void relay_srtp_set(struct relay_rx *rx, struct call_srtp *s);
/* Send what is queued now. */
void relay_flush(void);
/* Send what is queued and release the batching's resources. */
void relay_close(void);
