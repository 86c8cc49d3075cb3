/*
 * Call actions: the request and answer loop with the "/call/action"
 * script and the dispatcher (call_action.cpp), the play action
 * (call_play.h) and the gather action (call_gather.h). Main thread,
 * except the few pacing threads shared by all plays, which only send RTP
 * and hand requests for the next action to the main loop.
 */
#pragma once

#include <re.h>
#include "action/call_play.h"
#include "action/call_gather.h"
#include "action/call_stream.h"

struct call;

/* Values of "action_id" in an action answer. */
enum CALL_ACTION {
	ACTION_PLAY = 1,
	ACTION_GATHER = 2,
	ACTION_DIAL = 3,
	ACTION_BRIDGE = 4,
	ACTION_REDIRECT = 5,
	ACTION_ANSWER = 6,
	ACTION_REJECT = 7,
	ACTION_RECORD = 8,
	ACTION_LEAVE = 9,
	ACTION_HANGUP = 10,
	ACTION_STREAM = 11,
};

/* Ask the action script for the call's next step (unless it is busy). */
void get_action(const char *call_id);
/* Start the call's stored actions that can run in its present state. */
void start_action(struct call *c);
/* Once a second from the call timer. */
void action_timer_call(struct call *c);
/* A REFER asked to transfer the call's bridged partner to user to. */
void transfer_call(struct call *c, const struct pl *to);

/* Register the action layer's hooks with the call engine (call_hooks.h);
 * at start-up, before the engine's settings are read. */
void call_action_init(void);
/* Stop the plays' pacing threads and release their queue
 * (call_play_action.cpp); after the main loop has ended. */
void call_action_close(void);
