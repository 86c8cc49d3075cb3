/* WebSocket server on the control API address, at the path "/ws". */
#pragma once

#include <re.h>

/* A client's channel, chosen when it connects. */
enum {
	CHANNEL_API = 0, /* messages go to the script "/websocket/recieve" */
	CHANNEL_SIP = 1, /* user agent control (JSON commands) */
	CHANNEL_RTP = 2, /* user agent media (JSON audio frames) */
};

/*
 * The user agent's part in the lives of its channels' clients (CHANNEL_SIP
 * and CHANNEL_RTP). The agent stands above the server: it hands these to
 * the server at its start, and the server names none of its functions.
 * Control API thread only; a handler that is not set is not called.
 */
/* Such a client connected: 0, or the error when it cannot be taken (it has
 * been told; the server closes it). */
typedef int(websock_ua_open_h)(const char *client_id, int channel,
			       const struct pl *origin, const struct sa *src,
			       const struct pl *token, void *arg);
/* A message of such a client, decoded to a JSON object. */
typedef void(websock_ua_msg_h)(const char *client_id, struct odict *msg,
			       void *arg);
/* A control client's message that is no JSON object. */
typedef void(websock_ua_text_h)(const char *client_id, void *arg);
/* A control client's connection closed under the server. */
typedef void(websock_ua_close_h)(const char *client_id, void *arg);
/* Such a client's record goes: its connection has gone. */
typedef void(websock_ua_gone_h)(const char *client_id, void *arg);

struct websock_ua_handlers {
	websock_ua_open_h *openh;
	websock_ua_msg_h *msgh;
	websock_ua_text_h *texth;
	websock_ua_close_h *closeh;
	websock_ua_gone_h *goneh;
};

/* Take the user agent's handlers (a copy) and their argument; nullptr
 * drops them. */
void websock_ua_handlers_set(const struct websock_ua_handlers *h, void *arg);

/* Take the client and message limits from the configuration. */
void websock_configure(const struct odict *conf);
/* Control API thread start; 0 or the error of creating the server. */
int websock_init(void);
/* 0 when the connection became a WebSocket; non-zero otherwise. */
int websock_accept_client(struct http_conn *conn, const struct http_msg *msg);
/* True without an Origin header or with the control address's own. */
bool websock_origin_own(struct http_conn *conn, const struct http_msg *msg);
/* Send a text frame from any thread; 0 sent or queued, -1 no such client. */
int websock_send_msg(const char *client_id, const char *fmt, ...);
/* Close a client's connection by its id (control API thread). */
void websocket_disconnect(const char *client_id);
/*
 * The server's WebSocket instance. Connections take references on it, and
 * libre's counts are not atomic: only the control API thread may connect
 * with it; another loop makes an instance of its own.
 */
void websock_get(struct websock **wsp);
/* Control API thread end, after its loop stopped. */
void websock_destroy(void);

/* A "/ws" query parameter: ";name=value", else "name=value" after '&'. */
int websock_query_param(const struct pl *query, const char *name,
			struct pl *val);
/* A channel parameter's number; 0 when it is not a decimal number. */
int websock_channel_num(const struct pl *val);
/* Route one received message by the sender's channel (control thread);
 * a script channel's message needs its client connected. */
void websock_route(const char *client_id, int channel, const uint8_t *p,
		   size_t n);
