/* Overlapping re-INVITEs of the calls' dialogs. */
#pragma once

#include <re.h>

struct call;

/*
 * Overlapping re-INVITEs (RFC 3261, 14.2): the call's offer handler notes
 * a re-INVITE it answers; its ACK, or the call's end, clears the note. A
 * later re-INVITE of the dialog that comes before that ACK is answered
 * 500 with Retry-After here (true: answered, nothing else is to see it).
 * Requests of other dialogs and ACKs return false. Main thread.
 */
void call_reinvite_answered(struct call *c, const struct sip_msg *msg);
bool call_reinvite_check(const struct sip_msg *msg);
void call_reinvite_forget(struct call *c);
