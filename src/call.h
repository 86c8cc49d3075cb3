/* SIP stack, call registry and the call engine. */
#pragma once

#include <re.h>

struct sip_channel;

/* Start the SIP stack from the configuration; 0 or the first error. */
int sip_init(struct dnsc *dnsc, const struct odict *conf);
/* Trace window and filter from the control API's settings command. */
int set_sip_settings(const struct odict *settings);
/* Refuse new calls, end every call, then close the stack. */
int sip_terminate(void);
/* Release the module state after both loops have ended. */
int sip_destroy(void);

/* Accept an authenticated or trusted INVITE on a channel; 0 or an error. */
int process_invite(const struct sip_msg *msg, struct sip_channel *ch);

/* Place an outbound call; 0, -1 refused, -2 bad From, else the SIP error. */
int send_call(const char *dest, const char *call_id, int channel_id,
	      const char *from, int timeout);
/* Ask a call for a fresh action; 0 or -1 when there is no such call. */
int modify_call(const char *call_id);
/* Append one JSON object per call, comma separated. */
void get_call_list(struct mbuf *mb);
