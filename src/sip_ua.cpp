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

int sip_ua_process_sip(const char *client_id, const struct odict *msg)
{
	(void)client_id;
	(void)msg;
	return 0;
}

int sip_ua_process_rtp(const char *client_id, const struct odict *msg)
{
	(void)client_id;
	(void)msg;
	return 0;
}

int sip_ua_disconnect(const char *client_id)
{
	(void)client_id;
	return -1;
}
