/*
 * Max-Forwards of the INVITEs of legs placed for another call (RFC 3261,
 * 8.1.1.6 and 16.6): such a leg carries the hops its call's INVITE had
 * left, less one. libre writes 70 into every request it makes; the
 * program's sip_request (libre_hooks.cpp) asks call_maxfwd_apply for each
 * one. Main thread; a thread of its own (the user agent's stack) finds
 * nothing here.
 */
#pragma once

#include <re.h>

/*
 * For libre's sip_request: the request with the Max-Forwards of the
 * session it is sent for (arg), when that session's call was placed for
 * another call; nullptr to send mb as it is. The caller releases it.
 */
struct mbuf *call_maxfwd_apply(const char *met, int metl, struct mbuf *mb,
			       const void *arg);
/* The session no longer belongs to a call: forget its Max-Forwards. */
void call_maxfwd_forget(const struct sipsess *sess);

/* Before sipsess_connect: the first INVITE of the session it makes goes
 * out with hops (-1: as libre writes it). */
void call_maxfwd_expect(int hops);
/* After sipsess_connect returned err for sess: keep hops (-1: none) for
 * the session's later INVITEs, or forget a session that failed; err, or
 * ENOMEM when hops could not be kept. */
int call_maxfwd_placed(const struct sipsess *sess, int err, int hops);
