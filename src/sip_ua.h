/* SIP user agent driven by WebSocket clients. */
#pragma once

#include <re.h>

int sip_ua_init(struct dnsc *dnsc);
int sip_ua_destroy(void);
