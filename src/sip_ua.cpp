/* WebSocket user agent; nothing to start until it is built. */
#include "sip_ua.h"

int sip_ua_init(struct dnsc *dnsc)
{
	(void)dnsc;
	return 0;
}

int sip_ua_destroy(void)
{
	return 0;
}
