/*
 * The SIP stack's first and last listeners: requests that RFC 3261 says
 * are to be refused are answered before any other listener sees them, and
 * what no listener took (stray responses, requests nobody serves) is
 * answered and logged without flooding the log. Main thread.
 */
#pragma once

#include <re.h>

/* The methods the switch serves, for Allow headers (RFC 3261, 20.5). */
#define SIP_ALLOW                                                             \
	"INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, REGISTER, MESSAGE"

/*
 * A check of a request with a To tag (an in-dialog one) by the layer that
 * owns the dialogs: true when it has answered the request, which no other
 * listener is then to see. Main thread.
 */
typedef bool(sip_req_check_h)(const struct sip_msg *msg);

/* Listen first; before the session socket and the registrar. The checks
 * of the request's form come first, then checkh (may be NULL). */
int sip_checks_init(struct sip *sip, sip_req_check_h *checkh);
/* Listen last; after every other listener. */
int sip_fallback_init(struct sip *sip);
/* Remove both listeners and their timer. */
void sip_checks_close(void);
/*
 * Mark a message whose Content-Length was not a length: it is answered
 * 400 and its connection closed when it reaches the first listener. Any
 * thread; the mark lives in the thread that decoded the message.
 */
void sip_msg_mark_bad_clen(const struct sip_msg *msg);
