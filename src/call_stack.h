/* The SIP stack and its transports: start, settings and shutdown. */
#pragma once

#include <re.h>

/* Start the SIP stack from the configuration; 0 or the first error. */
int sip_init(struct dnsc *dnsc, const struct odict *conf);
/* Trace window and filter from the control API's settings command. */
int set_sip_settings(const struct odict *settings);
/* Refuse new calls, end every call, then close the stack. */
int sip_terminate(void);
/* Release the module state after both loops have ended. */
int sip_destroy(void);
