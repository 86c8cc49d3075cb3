/*
 * How the call engine reaches the actions above it. The call holds the
 * action layer's part of itself (struct call_actions, opaque here) and
 * releases it when it is released; that object's destructor ends the
 * call's actions. Everything else the engine tells the actions, or asks
 * them, goes through this table, which the action layer registers once at
 * start-up (call_action_init) before any call exists. A slot left empty
 * does nothing (answers false or none). Main thread only: the signalling
 * and media handlers call the hooks, none from another thread.
 */
#pragma once

#include <re.h>

struct call;
struct call_actions;

/* Something happened to the call, or it is time to act for it. */
typedef void(call_event_h)(struct call *c);
/* A question about the call's actions. */
typedef bool(call_query_h)(const struct call *c);

struct call_hooks {
	/* Give a new call its action part (c->act); 0 or ENOMEM. */
	int (*attach)(struct call *c);
	/* The action settings of the configuration, with the call's. */
	void (*configure)(const struct odict *conf);
	/* The session is up and its media usable: start the actions that
	 * waited for it, pass the answer on to a bridged partner and note
	 * the bridge on the call records. */
	call_event_h *established;
	/* A placed call's provisional answer (above 100) to pass on. */
	void (*progress)(struct call *c, int code, const char *reason);
	/* The call asks for its next action (the registry has it). */
	call_event_h *next_action;
	/* The call's tick, once a second while it lives. */
	call_event_h *tick;
	/* A modification: leave the running actions; true when a report of
	 * one of them will ask for the next action, else it was asked. */
	bool (*modify)(struct call *c);
	/* A REFER asked to transfer the call's bridged partner to user to. */
	void (*transfer)(struct call *c, const struct pl *to);
	/* The call linked with c in a bridge that is up, or none. */
	struct call *(*partner)(const struct call *c);
	/* A prompt owns the call's outgoing audio: none is relayed to it. */
	call_query_h *playing;
	/* A gather waits for keys: keys sent as INFO go to its dtmf_h. */
	call_query_h *gathering;
	/* One received RTP payload of type pt, for the call's streams; the
	 * buffer and its position are left untouched. */
	void (*audio)(struct call *c, struct mbuf *mb, int pt);
	/* A key the caller pressed (RFC 4733 code), for the call's streams. */
	void (*key)(struct call *c, int event);
};

/* What the action layer registered; empty until it has. */
extern struct call_hooks call_hooks;

/* Register the action layer's hooks (copied); at start-up. */
void call_hooks_register(const struct call_hooks *hooks);

/* The hooks' answers, or none without them. */
static inline struct call *call_partner(const struct call *c)
{
	return call_hooks.partner ? call_hooks.partner(c) : nullptr;
}
static inline bool call_playing(const struct call *c)
{
	return call_hooks.playing && call_hooks.playing(c);
}
