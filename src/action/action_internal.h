/*
 * State and functions the action dispatcher (call_action.cpp) shares with
 * the actions (call_play_action.cpp, call_gather.cpp, call_dial.cpp,
 * call_record.cpp, call_stream.cpp). Not for other modules: they use
 * call_action.h. Main thread only.
 */
#pragma once

#include <re.h>
#include <cstdint>

struct call;
struct play_action;
struct gather_action;
struct dial_action;
struct bridge_action;
struct record_action;

/*
 * The action layer's part of a call (c->act): the call's running actions
 * and the dispatcher's state. The call releases it first when it is
 * released; its destructor takes the call's bridge down and releases the
 * actions, which report for the call by its id (the call is still
 * listed then).
 */
struct call_actions {
	struct call *call;	      /* no ref: released with the call */
	struct play_action *play;     /* owned */
	struct gather_action *gather; /* owned */
	struct dial_action *dial;     /* owned */
	struct bridge_action *bridge; /* owned ref (shared with the partner) */
	struct record_action *record; /* owned */
	struct list streams;
	bool modify;	   /* replace the actions: asked with "modify":true */
	bool modify_asked; /* that request is out, its answer not in */

	/*
	 * Guard against a script whose actions end at once again and again
	 * (an unknown action, a prompt that does not exist): the requests
	 * that follow such answers closely are delayed more and more, and
	 * the call is ended after too many of them.
	 */
	struct tmr action_tmr;	   /* a delayed request */
	uint64_t action_answer_ms; /* monotonic ms of the last answer */
	unsigned action_quick;	   /* requests in a row soon after it */
};

/* ---- call_action.cpp: the dispatcher -------------------------------- */

/* Settings of the guard against actions that end at once. */
void action_configure(const struct odict *conf);
/* The answer to an action's report: the call asks for its next action. */
void post_resp_handler(int err, const struct odict *dict, void *arg) noexcept;

/* ---- call_play_action.cpp, call_gather.cpp: started by start_action - */

bool play_started(const struct play_action *p);
/* Start the call's stored play; false when it had to be dropped. */
bool play_start(struct call *c);
bool gather_started(const struct gather_action *g);
void gather_start(struct call *c);
/* The optional members of a gather answer: timeout, speechTimeout,
 * numDigits and finishOnKey. */
void gather_configure(struct gather_action *g, const struct odict *dict);

/* ---- call_dial.cpp -------------------------------------------------- */

/* Put b (nullptr: none) in the call's bridge slot, whose reference the
 * caller has let go of, and tell the call listing. */
void bridge_hold(struct call *c, struct bridge_action *b);
