/*
 * The stream action: a call's audio sent as JSON text frames to a
 * WebSocket server of the script's choice (send-only), or also the
 * server's audio played into the call (two-way), optionally recorded.
 * Main thread, except one pacing thread per two-way stream, which sends
 * the server's audio into the call and hands echoes of marks back to the
 * main loop.
 */
#pragma once

#include <re.h>

struct call;
struct stream_action;

/* Carry out a stream answer (start, or stop by name) for the call. */
void stream_answer(struct call *c, const struct odict *dict);
/* Connect the call's streams that have not started; established calls. */
void stream_connect(struct call *c);
/* Hand one received RTP payload of type pt to every stream of the call;
 * the buffer and its position are left untouched. */
void send_stream(struct call *c, struct mbuf *mb, int pt);
/* Tell the call's streams of a key the caller pressed (RFC 4733 code). */
void stream_dtmf(struct call *c, int event);
/* Release the stream clients' WebSocket instance and queue; after the
 * main loop has ended and every call is gone. */
void stream_close(void);
