/*
 * A WebSocket client (RFC 6455) on the main loop, over libre's TCP and
 * TLS: the stream action's connection to its server. It does its own
 * opening handshake, so that frames the server sends in the same write as
 * its 101 answer are read, and it joins a server's messages (fragments
 * included) up to a limit of the owner's, refusing a larger one from its
 * frame header with a Close of its own.
 */
#pragma once

#include <re.h>

struct ws_client;
struct dnsc;
struct tls;

typedef void(ws_client_estab_h)(void *arg);
/* One whole message of the server's, text or binary. */
typedef void(ws_client_recv_h)(bool text, const uint8_t *p, size_t n,
			       void *arg);
/*
 * The connection is over, once: err 0 when the server closed it (a Close,
 * or the end of its TCP stream); EOVERFLOW for a message over the limit
 * and EPROTO for a frame that breaks the protocol, both after a Close of
 * the client's (1009, 1002); other errors when connecting, the handshake
 * or the connection failed. The owner may release the client in it.
 */
typedef void(ws_client_close_h)(int err, void *arg);

/*
 * Connect to a "ws://" or "wss://" URL (host names through dnsc, wss
 * through tls, which checks no certificate); the handlers get arg.
 * Messages over msg_max bytes end the connection. 0 or the error; on an
 * error no handler is called.
 */
int ws_client_connect(struct ws_client **wcp, struct dnsc *dnsc,
		      struct tls *tls, const char *url, size_t msg_max,
		      ws_client_estab_h *estabh, ws_client_recv_h *recvh,
		      ws_client_close_h *closeh, void *arg);
/* Send one text frame; ENOTCONN unless the connection is open. */
int ws_client_send(struct ws_client *wc, const char *fmt, ...);
/* Releasing the client (mem_deref) sends a Close 1000 on an open
 * connection and ends it; no handler is called after that. */
