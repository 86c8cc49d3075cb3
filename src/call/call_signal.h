/* Call signalling: inbound and outbound calls and their answers. */
#pragma once

#include <re.h>

struct call;
struct sip_channel;

/* Accept an authenticated or trusted INVITE on a channel; 0 or an error. */
int process_invite(const struct sip_msg *msg, struct sip_channel *ch);

/*
 * Place an outbound call; 0, -1 refused, -2 bad From, -3 refused for the
 * call it is placed for (parent_id, none when it is placed for none: no
 * such call, no hops left, or its legs used up), else the SIP error. A
 * leg placed for another call carries that call's Max-Forwards less one.
 */
int send_call(const char *dest, const char *call_id, int channel_id,
	      const char *from, int timeout, const char *parent_id);

/* Final or provisional response to an inbound INVITE: 0, 1 after a
 * rejection, or an error. Does nothing for outbound or established calls.
 * A provisional response carries the call's SDP only with sdp true. */
int call_answer(struct call *c, int code, const char *reason, bool sdp = true);
/* Reject an unanswered inbound call's INVITE with code and reason. */
int call_reject(struct call *c, int code, const char *reason);
