/* WebSocket server on the control API address. */
#pragma once

#include <re.h>

/* Control API thread start; 0 or the error of creating the server. */
int websock_init(void);
/* 0 when the connection became a WebSocket; non-zero otherwise. */
int websock_accept_client(struct http_conn *conn, const struct http_msg *msg);
/* Send a text to a client from any thread; 0 sent, -1 no such client. */
int websock_send_msg(const char *client_id, const char *fmt, ...);
/* Control API thread end, after its loop stopped. */
void websock_destroy(void);
