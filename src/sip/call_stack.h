/* The SIP stack and its transports: start, settings and shutdown. */
#pragma once

#include <re.h>

/* Start the SIP stack from the configuration; 0 or the first error. */
int sip_init(struct dnsc *dnsc, const struct odict *conf);
/* Trace window and filter from the control API's settings command. */
int set_sip_settings(const struct odict *settings);
/*
 * Stop: the first call refuses new calls (503 with Retry-After) and lets
 * the running ones end, for "shutdown_drain" seconds at most; a further
 * call, or the drain's end, ends the calls that are left. Once no call is
 * left the stack closes and the main loop ends.
 */
int sip_terminate(void);
/* While the switch stops, answer msg 503 "Service Unavailable" with
 * Retry-After and return true; false while it runs. */
bool sip_stopping_reply(const struct sip_msg *msg);
/* Release the module state after both loops have ended. */
int sip_destroy(void);
