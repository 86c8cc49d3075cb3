/*
 * The call engine's start, settings and stop, in order, around the SIP
 * stack (sip/call_stack.h): the calls' settings, STUN, the registrar's
 * channels and the detector plug-in at start-up; at a stop, the drain of
 * the running calls and then the stack's close; at the end, the release
 * of it all. Main thread only; sip_destroy runs after both loops have
 * ended.
 */
#pragma once

#include <re.h>

/* Start the SIP stack and the call engine from the configuration; 0 or
 * the first error. */
int sip_init(struct dnsc *dnsc, const struct odict *conf);
/*
 * Stop: the first call refuses new calls (503 with Retry-After) and lets
 * the running ones end, for "shutdown_drain" seconds at most; a further
 * call, or the drain's end, ends the calls that are left. Once no call is
 * left the stack closes and the main loop ends.
 */
int sip_terminate(void);
/* Release the module state after both loops have ended. */
int sip_destroy(void);
