/* WebSocket server; until it is built no client is ever connected. */
#include "websock.h"

int websock_init(void)
{
	return 0;
}

int websock_accept_client(struct http_conn *conn, const struct http_msg *msg)
{
	(void)conn;
	(void)msg;
	return ENOSYS;
}

int websock_send_msg(const char *client_id, const char *fmt, ...)
{
	(void)client_id;
	(void)fmt;
	return -1;
}

void websock_destroy(void) {}
