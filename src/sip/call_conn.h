/*
 * In-dialog requests over the peer's own TCP or TLS connection.
 *
 * A phone behind NAT, or one that only connects out over TLS, accepts no
 * connection: requests to the remote target (its Contact) never arrive.
 * While the connection the phone opened is up, a session's in-dialog
 * requests (ACK, BYE, re-INVITE, INFO) go to that connection's address
 * instead, with the Request-URI still the remote target, as RFC 5626
 * (section 5.3) has a proxy send them down the flow. The program's
 * sip_dialog_route (libre_hooks.cpp) asks call_conn_route for each one.
 *
 * The table belongs to the thread that owns the call stack (the main
 * thread) and is used by it alone. sip_dialog_route serves every SIP stack
 * of the process, the WebSocket user agent's on the control API thread
 * too, so it asks call_conn_owner first and answers other threads as
 * libre would. Debug builds stop at once when another thread reaches the
 * table.
 */
#pragma once

#include <re.h>

/* Make the calling thread the table's owner; with the call stack. */
void call_conn_own(void);
/* Whether the calling thread owns the table. */
bool call_conn_owner(void);
/* Send sess's in-dialog requests, once the dialog is established, to
 * peer over tp (TCP or TLS; nothing for UDP) until the connection
 * call_conn_watch follows closes. */
int call_conn_bind(struct sipsess *sess, enum sip_transp tp,
		   const struct sa *peer);
/* Follow the connection msg came on, if it is the one sess is bound to:
 * once it closes, the requests go to the remote target again. A message
 * from anywhere else unbinds sess. */
int call_conn_watch(struct sip *sip, struct sipsess *sess,
		    const struct sip_msg *msg);
/* Where dlg's requests go instead of its own route, or NULL. */
const struct uri *call_conn_route(const struct sip_dialog *dlg);
/* Forget every binding; at shutdown, before the stack is released. */
void call_conn_close(void);
