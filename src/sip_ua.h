/*
 * SIP user agent driven by WebSocket clients: a control client registers an
 * account anywhere, calls and answers through JSON commands; a media client
 * exchanges the call's audio as JSON frames. Control API thread only.
 */
#pragma once

#include <re.h>

/* Read the agent's settings (before the control API thread starts). */
void sip_ua_configure(const struct odict *conf);
/* Start the agent's own SIP stack (control API thread); 0 or the error. */
int sip_ua_init(struct dnsc *dnsc);
/* Drop every channel and the stack, after the control loop stopped. */
int sip_ua_destroy(void);
/* A JSON command from a client's control channel (control API thread). */
int sip_ua_process_sip(const char *client_id, const struct odict *msg);
/* A JSON media frame from a client's media channel (control API thread). */
int sip_ua_process_rtp(const char *client_id, const struct odict *msg);
/* A client's control channel closed; 0, or -1 when it had no channel. */
int sip_ua_disconnect(const char *client_id);
