/* Each call's media session: RTP out and the negotiated format. */
#pragma once

#include <re.h>
#include <cstdint>

struct call;

/* Send RTP on the call's socket to its media peer; any thread. */
int call_rtp_send(struct call *c, bool ext, bool marker, uint8_t pt,
		  uint32_t ts, struct mbuf *mb);
/* Write the RTP header of the call's next packet in front of the payload
 * at mb->pos, moving pos to it, and give the address to send it to and
 * (fdp not NULL) the socket to send it from; ENOENT when the far end takes
 * no media. Any thread. */
int call_rtp_prepare(struct call *c, uint8_t pt, uint32_t ts, struct mbuf *mb,
		     int *fdp, struct sa *dst);
/* The descriptor of the call's RTP socket for an address family (the one
 * that stays while the call lives), or -1. Any thread. */
int call_rtp_fd(const struct call *c, int af);
/* Count for the call a packet from call_rtp_prepare that has gone out; any
 * thread. The sender adds what it sent to METRIC_RTP_SENT itself, once a
 * batch: every sending thread shares that counter. */
void call_rtp_counted(struct call *c);
/* Start loading what call_rtp_prepare reads of the call (rtp: of its RTP
 * socket instead, which takes the call's own lines loaded first), so that
 * a sender with a batch of calls waits for memory once, not once a call. */
void call_rtp_prefetch(const struct call *c, bool rtp);
/* The far end's media address as one consistent copy; any thread. */
void call_dst_audio(struct call *c, struct sa *dst);
/* Payload type of the negotiated format, or -1 when there is none. */
int call_payload_type(const struct call *c);
/* Write 16-bit PCM from the buffer's position as a WAV file; 0 or 1. */
int write_call_record(struct mbuf *mb, const char *file);
