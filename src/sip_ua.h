/* SIP user agent driven by WebSocket clients. */
#pragma once

#include <re.h>

int sip_ua_init(struct dnsc *dnsc);
int sip_ua_destroy(void);
/* A JSON command from a client's control channel (control API thread). */
int sip_ua_process_sip(const char *client_id, const struct odict *msg);
/* A JSON media frame from a client's media channel (control API thread). */
int sip_ua_process_rtp(const char *client_id, const struct odict *msg);
/* A client's control channel closed; 0, or -1 when it had no channel. */
int sip_ua_disconnect(const char *client_id);
