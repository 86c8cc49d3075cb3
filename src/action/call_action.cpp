/*
 * Call actions: the dispatcher. Each call asks the "/call/action" script
 * for its next step, carries the answer out (answer, leave, hang up, or
 * hand it to the play and gather actions of call_play_action.cpp and
 * call_gather.cpp), reports outcomes to "/call/post" and asks again. Main
 * thread only.
 */
#include <re.h>
#include <algorithm>
#include <cstdint>
#include "call/call.h"
#include "action/call_action.h"
#include "action/call_dial.h"
#include "call/call_internal.h"
#include "action/action_dict.h"
#include "action/action_internal.h"
#include "action/call_record.h"
#include "script/luacall.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"

#define DEBUG_MODULE "call_action"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

static void action_resp_handler(int err, const struct odict *dict,
				void *arg) noexcept;
static void modify_resp_handler(int err, const struct odict *dict,
				void *arg) noexcept;

/* ---- the action loop ----------------------------------------------- */

enum {
	/* A request this soon after the previous answer follows an action
	 * that ended at once (or did nothing). */
	ACTION_QUICK_MS = 250,
	/* Such requests in a row that go out without delay: answer, gather
	 * and stream answers legitimately ask again at once. */
	ACTION_QUICK_FREE = 4,
	ACTION_BACKOFF_MAX_MS = 5000,
};

static unsigned action_loop_max = 20;	 /* "action_loop_max" */
static unsigned action_backoff_ms = 100; /* "action_backoff_ms" */

void action_configure(const struct odict *conf)
{
	long long n = cxx::odict_int(conf, "action_loop_max", 20);
	action_loop_max = static_cast<unsigned>(
		n < ACTION_QUICK_FREE + 1 ? ACTION_QUICK_FREE + 1
					  : std::min(n, 100000LL));
	long long ms = cxx::odict_int(conf, "action_backoff_ms", 100);
	action_backoff_ms = static_cast<unsigned>(std::clamp(
		ms, 1LL, static_cast<long long>(ACTION_BACKOFF_MAX_MS)));
}

static void action_request(struct call *c);

static void action_tmr_handler(void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (!c->destroy && !play_running(c) && !c->act->modify_asked)
		action_request(c);
}

static void action_request(struct call *c)
{
	const bool modify = c->act->modify;
	DEBUG_INFO("getting call actions for call id %s \n", c->call_id);
	int err = lua_request(
		"/call/action",
		modify ? modify_resp_handler : action_resp_handler, c->call_id,
		true, "{\"call_id\":\"%H\",\"modify\":%s}", cxx::json_str,
		c->call_id, modify ? "true" : "false");
	if (err)
		DEBUG_WARNING("%s: action request failed (%m)\n", c->call_id,
			      err);
	else
		c->act->modify_asked = modify;
}

void get_action(const char *call_id)
{
	struct call *c = get_call(call_id);
	if (!c || c->destroy)
		return;
	if (play_running(c))
		return;
	/* A modification asks once: whatever else wants the next action
	 * meanwhile (the report of a left action, a play that ended just
	 * before) waits for the answer of that request. */
	if (c->act->modify_asked)
		return;
	/* A delayed request is on its way: this one joins it. */
	if (tmr_isrunning(&c->act->action_tmr))
		return;
	uint64_t now = call_clock_ms();
	if (c->act->action_answer_ms &&
	    now - c->act->action_answer_ms < ACTION_QUICK_MS)
		++c->act->action_quick;
	else
		c->act->action_quick = 0;
	if (c->act->action_quick >= action_loop_max) {
		DEBUG_WARNING("%s: %u actions in a row ended at once, the "
			      "call is ended\n",
			      c->call_id, c->act->action_quick);
		call_set_end(c, false, "action_loop", 0);
		if (!c->uac && !c->answered)
			(void)call_reject(c, 500, "Server Internal Error");
		c->destroy = true;
		return;
	}
	if (c->act->action_quick > ACTION_QUICK_FREE) {
		unsigned shift = std::min(
			c->act->action_quick - ACTION_QUICK_FREE - 1, 16u);
		uint64_t delay =
			std::min<uint64_t>(uint64_t{action_backoff_ms} << shift,
					   ACTION_BACKOFF_MAX_MS);
		DEBUG_INFO("%s: next action asked in %llu ms\n", c->call_id,
			   static_cast<unsigned long long>(delay));
		tmr_start(&c->act->action_tmr, delay, action_tmr_handler, c);
		return;
	}
	action_request(c);
}

void post_resp_handler(int err, const struct odict *dict, void *arg) noexcept
{
	(void)err;
	(void)dict;
	struct call *c = get_call(static_cast<const char *>(arg));
	if (c && !c->destroy)
		get_action(c->call_id);
}

static void hangup(struct call *c)
{
	DEBUG_INFO("hangup call %s \n", c->call_id);
	if (!c->uac && (c->status == DIALING || c->status == RINGING)) {
		/* The answer's transaction lives with the session: the call
		 * goes at its tick, as before. A caller whose bridged leg was
		 * refused hears why. */
		if (c->leg_fail_code)
			(void)call_reject(c, c->leg_fail_code,
					  c->leg_fail_reason.c_str());
		else
			(void)call_reject(c, 403, "Forbidden");
		c->destroy = true;
		return;
	}
	call_release_soon(c);
}

static void action_do(struct call *c, const struct odict *dict);

static void action_resp_handler(int err, const struct odict *dict,
				void *arg) noexcept
{
	const char *id = static_cast<const char *>(arg);
	if (err || !dict || !dict_has_number(dict, "action_id"))
		return;
	struct call *c = get_call(id);
	if (!c)
		return;
	/* Asked before the modification: only the answer to its own
	 * request counts. */
	if (c->act->modify)
		return;
	action_do(c, dict);
}

/* The answer to the request of a modification ends the modification,
 * whether or not it names an action. */
static void modify_resp_handler(int err, const struct odict *dict,
				void *arg) noexcept
{
	struct call *c = get_call(static_cast<const char *>(arg));
	if (!c)
		return;
	c->act->modify = false;
	c->act->modify_asked = false;
	if (err || !dict || !dict_has_number(dict, "action_id"))
		return;
	action_do(c, dict);
}

static void bridge_do(struct call *c, const struct odict *dict)
{
	if (c->act->bridge) {
		re_printf("call already bridged \n");
		get_action(c->call_id);
		return;
	}
	bool after = false;
	(void)odict_get_boolean(dict, &after, "bridgeAfterEstablish");
	bridge_hold(c, bridge_alloc(c, after));
	const char *id = cxx::odict_str(dict, "bridge_call_id");
	if (!c->act->bridge || call_set_bridge_call_id(c, id)) {
		mem_deref(c->act->bridge);
		bridge_hold(c, nullptr);
		get_action(c->call_id);
		return;
	}
	DEBUG_INFO("bridge request for call id %s bridge call id %s \n",
		   c->call_id, id);
	start_action(c);
}

/* Carry out one answer of the action script. */
static void action_do(struct call *c, const struct odict *dict)
{
	int action = dict_int(dict, "action_id", 0);
	c->act->action_answer_ms = call_clock_ms();
	switch (action) {
	case ACTION_HANGUP:
		hangup(c);
		break;
	case ACTION_PLAY: {
		const char *file = cxx::odict_str(dict, "file");
		int loop = dict_int(dict, "loop", 1);
		DEBUG_INFO("playing file %s call id %s loop %d \n", file,
			   c->call_id, loop);
		play(c, file ? file : "", loop);
		break;
	}
	case ACTION_GATHER: {
		struct gather_action *g =
			gather(c, dict_int(dict, "mode", GATHER_DTMF));
		if (g)
			gather_configure(g, dict);
		break;
	}
	case ACTION_DIAL: {
		struct dial_action *d =
			call_dial(c, dict_int(dict, "channel_id", 0),
				  cxx::odict_str(dict, "to"));
		bool on_bridge = false;
		(void)odict_get_boolean(dict, &on_bridge, "answerOnBridge");
		dial_configure(d, on_bridge, dict_int(dict, "record", 0));
		start_action(c);
		break;
	}
	case ACTION_BRIDGE:
		bridge_do(c, dict);
		break;
	case ACTION_RECORD:
		record(c, dict);
		break;
	case ACTION_ANSWER:
		(void)call_answer(c, 200, "OK");
		get_action(c->call_id);
		break;
	case ACTION_LEAVE:
		(void)modify_call(c->call_id);
		break;
	case ACTION_STREAM:
		stream_answer(c, dict);
		break;
	default:
		DEBUG_INFO("action %d for call id %s not supported, getting "
			   "action again \n",
			   action, c->call_id);
		get_action(c->call_id);
		break;
	}
}

void start_action(struct call *c)
{
	if (!c)
		return;
	if (c->act->gather && !gather_started(c->act->gather)) {
		if (c->status != ESTABLISHED)
			return;
		gather_start(c);
	}
	if (c->act->play && !play_started(c->act->play)) {
		if (c->status != ESTABLISHED)
			return;
		(void)play_start(c);
		DEBUG_INFO("starting play  for call id %s \n", c->call_id);
	}
	if (c->act->dial && !dial_started(c->act->dial)) {
		if (c->uac && c->status != ESTABLISHED)
			return;
		dial_start(c);
	}
	if (c->act->bridge && !bridge_started(c->act->bridge)) {
		if (bridge_call(c)) {
			DEBUG_WARNING("call bridging failed \n");
			mem_deref(c->act->bridge);
			bridge_hold(c, nullptr);
			get_action(c->call_id);
		} else if (bridge_started(c->act->bridge)) {
			bridge_note(c, true);
		}
	}
	if (c->act->record && !record_started(c->act->record)) {
		if (c->status != ESTABLISHED)
			return;
		if (!record_start(c))
			return;
	}
	stream_connect(c);
}

void action_timer_call(struct call *c)
{
	record_timer(c);
}

void transfer_call(struct call *c, const struct pl *to)
{
	if (!c || !to)
		return;
	/* Only a call in an established bridge has a partner to hand over;
	 * what becomes of it is the scripts' decision. */
	if (c->act->bridge && bridge_established(c->act->bridge) &&
	    c->bridge_call_id) {
		int err = lua_request("/call/transfer", nullptr, nullptr, false,
				      "{\"call_id\":\"%H\",\"to\":\"%H\"}",
				      cxx::json_str, c->bridge_call_id,
				      cxx::json_pl, to);
		if (err)
			DEBUG_WARNING("call %s: transfer request failed (%m)\n",
				      c->call_id, err);
		return;
	}
	DEBUG_WARNING("call refer not possible for  call id %s \n",
		      c->call_id);
}

/* ---- the call's hooks ---------------------------------------------- */

/* The call is released: its actions end, in the order they always have.
 * A bridge goes first, so that its partner hears of it (its dial reports
 * or it asks for its next action); then each action reports. */
static void call_actions_destructor(void *arg) noexcept
{
	auto *a = static_cast<struct call_actions *>(arg);
	struct call *c = a->call;
	tmr_cancel(&a->action_tmr);
	bridge_disconnect(c);
	/* The actions report for the call by its id, so it stays listed. */
	a->play = static_cast<struct play_action *>(mem_deref(a->play));
	a->gather = static_cast<struct gather_action *>(mem_deref(a->gather));
	a->dial = static_cast<struct dial_action *>(mem_deref(a->dial));
	mem_deref(a->bridge);
	bridge_hold(c, nullptr);
	a->record = static_cast<struct record_action *>(mem_deref(a->record));
	list_flush(&a->streams);
}

static int actions_attach(struct call *c)
{
	auto *a = static_cast<struct call_actions *>(mem_zalloc(
		sizeof(struct call_actions), call_actions_destructor));
	if (!a)
		return ENOMEM;
	a->call = c;
	list_init(&a->streams);
	tmr_init(&a->action_tmr);
	c->act = a;
	return 0;
}

static void actions_established(struct call *c)
{
	start_action(c);
	bridge_send_response(c, 200, "OK");
	bridge_note(c, false);
}

static void actions_next(struct call *c)
{
	get_action(c->call_id);
}

/* A left action that reports its outcome asks for the next action once
 * the report is answered, so that the script sees the report first. A
 * play reports nothing: it is stopped without asking, and the request
 * goes out here. get_action sends one request per modification, however
 * many ask for it. */
static bool actions_modify(struct call *c)
{
	struct call_actions *a = c->act;
	if (!a)
		return false;
	a->modify = true;
	bool reports = a->gather || a->dial || a->record;
	play_force_end(c);
	a->gather = static_cast<struct gather_action *>(mem_deref(a->gather));
	bridge_disconnect(c);
	a->dial = static_cast<struct dial_action *>(mem_deref(a->dial));
	a->record = static_cast<struct record_action *>(mem_deref(a->record));
	list_flush(&a->streams);
	if (!reports)
		get_action(c->call_id);
	return reports;
}

static bool actions_playing(const struct call *c)
{
	return c->act && c->act->play;
}

static bool actions_gathering(const struct call *c)
{
	return c->act && c->act->gather;
}

static void actions_audio(struct call *c, struct mbuf *mb, int pt)
{
	if (c->act)
		send_stream(c, mb, pt);
}

static void actions_key(struct call *c, int event)
{
	if (c->act)
		stream_dtmf(c, event);
}

void call_action_init(void)
{
	static const struct call_hooks hooks = {
		.attach = actions_attach,
		.configure = action_configure,
		.established = actions_established,
		.progress = bridge_send_response,
		.next_action = actions_next,
		.tick = action_timer_call,
		.modify = actions_modify,
		.transfer = transfer_call,
		.partner = bridge_partner,
		.playing = actions_playing,
		.gathering = actions_gathering,
		.audio = actions_audio,
		.key = actions_key,
	};
	call_hooks_register(&hooks);
}
