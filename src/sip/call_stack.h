/*
 * The SIP stack and its transports: the steps of its start and close that
 * the call engine's start and stop (core/engine.h) run in their order, the
 * trace window, and the answer to requests while the switch stops. The
 * stack itself is in call_stack_internal.h, for the call engine's files.
 */
#pragma once

#include <re.h>
#include "sip/call_sip.h"

/* The trace window's state, first of the start; 0 or ENOMEM. */
int sip_trace_init(void);
/* The stack, whose exit ends the main loop; 0 or the stack's error. */
int sip_stack_alloc(struct dnsc *dnsc);
/*
 * The TLS context (call_tls.h), a listener on every configured address
 * of the host, the first listener (which asks checkh of each in-dialog
 * request, see call_sip.h) and the session socket, whose new INVITEs go to connh; 0 or the first error.
 */
int sip_stack_listen(const struct odict *conf, sip_req_check_h *checkh,
		     sipsess_conn_h *connh);
/* The last listener, after every other; a warning when it cannot be. */
void sip_stack_fallback(void);
/* Trace window and filter from the control API's settings command. */
int set_sip_settings(const struct odict *settings);

/* The switch stops: from now on sip_stopping_reply answers new requests
 * 503 with this Retry-After (seconds, at least 1). */
void sip_stack_stopping(unsigned retry_after);
/* While the switch stops, answer msg 503 "Service Unavailable" with
 * Retry-After and return true; false while it runs. */
bool sip_stopping_reply(const struct sip_msg *msg);
/* No call left: close the sessions and the first and last listeners; the
 * stack finishes its pending transactions, then its exit ends the loop. */
void sip_stack_close(void);
/* Remove the first and last listeners and the connections' routes; at
 * the release, before the registrar's channels go. */
void sip_stack_unlisten(void);
/* Release the stack, its sockets and the trace window after both loops
 * have ended. */
void sip_stack_destroy(void);
