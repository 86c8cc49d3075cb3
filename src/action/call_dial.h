/*
 * Dial and bridge actions. A dial asks the "/call/dial" script to reach a
 * destination for a call; the call that the script places for it later
 * bridges itself to the dialling call. Bridged calls relay each other's
 * RTP, pass the second leg's answers on to the first, and may be recorded
 * into one WAV file. Main thread only.
 */
#pragma once

#include <re.h>

struct call;
struct dial_action;
struct bridge_action;

/* Replace the call's dial (the old one reports) with a new, unstarted one
 * for destination to; the new dial, or nullptr without memory. */
struct dial_action *call_dial(struct call *c, int channel_id, const char *to);
/* The dial's "answerOnBridge" and "record" (0 none, 1 from establishment,
 * 2 from the first answer passed on). */
void dial_configure(struct dial_action *d, bool answer_on_bridge, int record);
/* Send "/call/dial" for the call's unstarted dial, if the call may start
 * it now, and answer an inbound caller unless told to wait. */
void dial_start(struct call *c);
/* True once the dial's "/call/dial" request has gone out. */
bool dial_started(const struct dial_action *d);

/* A new, unlinked bridge action held by c; nullptr without memory. */
struct bridge_action *bridge_alloc(struct call *c, bool after_establish);
/* True once the bridge links two calls. */
bool bridge_started(const struct bridge_action *b);
/* Both legs of the bridge are up. */
bool bridge_established(const struct bridge_action *b);
/* The call linked with c in a bridge that is up, or nullptr. */
struct call *bridge_partner(const struct call *c);

/* Link the call holding a new bridge with the call its bridge_call_id
 * names: 0 linked or waiting for establishment, -1 failed. */
int bridge_call(struct call *c);
/* Pass the call's response (provisional, or 200 at establishment) on to
 * its bridged partner, and note when both legs are up. */
void bridge_send_response(struct call *c, int code, const char *reason);
/* Take the call's bridge down: the partner's dial reports, or the partner
 * is asked for its next action. */
void bridge_disconnect(struct call *c);
/* Note the call's bridge on both legs' records: the link when it has
 * just been made (linked true), and the time both legs are up. */
void bridge_note(struct call *c, bool linked);
