/*
 * Call engine. Until the SIP stack is built this module only keeps the
 * process's start and stop working: there is no stack to close, so
 * termination stops the main loop at once.
 */
#include "call.h"

int sip_init(struct dnsc *dnsc, const struct odict *conf)
{
	(void)dnsc;
	(void)conf;
	return 0;
}

int set_sip_settings(const struct odict *settings)
{
	(void)settings;
	return 0;
}

int sip_terminate(void)
{
	re_cancel();
	return 0;
}

int sip_destroy(void) { return 0; }

int send_call(const char *dest, const char *call_id, int channel_id,
	      const char *from, int timeout)
{
	(void)dest;
	(void)call_id;
	(void)channel_id;
	(void)from;
	(void)timeout;
	return -1;
}

int modify_call(const char *call_id)
{
	(void)call_id;
	return -1;
}

void get_call_list(struct mbuf *mb) { (void)mb; }
