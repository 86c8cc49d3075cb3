/*
 * The play action: a prompt file sent into the call as RTP by the pacing
 * threads of call_play.cpp, looped as often as asked; its end asks for the
 * call's next action. Main thread, except play_finish, which the pacing
 * threads call and which hands the request back through playq.
 */
#include <re.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include "call/call.h"
#include "core/metrics.h"
#include "action/call_action.h"
#include "action/call_dial.h"
#include "call/call_internal.h"
#include "action/action_internal.h"
#include "action/call_play_internal.h"
#include "action/call_prompt.h"

#define DEBUG_MODULE "call_action"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

/* Requests for the next action from plays; the main loop consumes. */
static struct mqueue *playq;

static void playq_handler(int id, void *data, void *arg) noexcept
{
	(void)id;
	(void)arg;
	auto *call_id = static_cast<char *>(data);
	get_action(call_id);
	mem_deref(call_id);
}

/* Hand the call's request for its next action to the main loop. */
static void play_request(struct call *c)
{
	char *id = nullptr;
	if (!str_dup(&id, c->call_id) && mqueue_push(playq, 0, id))
		mem_deref(id);
}

/* The play has run its course (pacing thread). */
void play_finish(struct play_action *p)
{
	p->end = true;
	if (!p->forceend && !p->call->destroy)
		play_request(p->call);
}

static void play_destructor(void *arg) noexcept
{
	metrics_add(METRIC_PLAYS, -1);
	auto *p = static_cast<struct play_action *>(arg);
	pacer_leave(p);
	/* A paced play released before its end still asks for the next
	 * action, unless it was forced (a new play, a gather, a modification)
	 * or the call ends. */
	bool live = !p->end.exchange(true);
	if (live && p->thr && !p->forceend && !p->call->destroy)
		play_request(p->call);
	play_close(p);
	mem_deref(p->buf);
	mem_deref(p->file);
	mem_deref(p->voicefile);
	p->~play_action();
}

bool play_running(const struct call *c)
{
	return c && c->act && c->act->play && !c->act->play->end;
}

bool play_started(const struct play_action *p)
{
	return p && p->start;
}

void play(struct call *c, const char *voicefile, int repeat)
{
	if (!c)
		return;
	if (!c->uac)
		(void)call_answer(c, 200, "OK");
	/* A replaced play asks for nothing: only the end of the new one
	 * requests the next action. */
	if (c->act->play)
		c->act->play->forceend = true;
	c->act->play =
		static_cast<struct play_action *>(mem_deref(c->act->play));
	/* Once a bridge is up the partner's audio owns the call: a play
	 * asked for after that (a ringback whose answer came after the
	 * callee's) ends at once, as the bridge would have ended it, and
	 * asks for nothing. */
	if (bridge_established(c->act->bridge)) {
		DEBUG_INFO("%s: bridge established, not playing %s\n",
			   c->call_id, voicefile);
		return;
	}
	DEBUG_INFO("playing file %s \n", voicefile);
	if (!playq && mqueue_alloc(&playq, playq_handler, NULL)) {
		DEBUG_WARNING("play queue could not be made\n");
		return;
	}
	void *mem = mem_zalloc(sizeof(struct play_action), play_destructor);
	if (!mem)
		return;
	auto *p = new (mem) play_action{};
	metrics_add(METRIC_PLAYS);
	p->max_play = repeat;
	p->call = c;
	if (str_dup(&p->voicefile, voicefile ? voicefile : "")) {
		mem_deref(p);
		return;
	}
	c->act->play = p;
	start_action(c);
}

void play_force_end(struct call *c)
{
	if (!c || !c->act || !c->act->play)
		return;
	c->act->play->forceend = true;
	c->act->play =
		static_cast<struct play_action *>(mem_deref(c->act->play));
}

bool play_start(struct call *c)
{
	struct play_action *p = c->act->play;
	int pt = call_payload_type(c);
	if (pt < 0) {
		/* Nothing negotiated: the play waits to be released. */
		p->start = true;
		return true;
	}
	const bool g711 = pt == 0 || pt == 8;
	p->pt = static_cast<uint8_t>(pt);
	p->size = g711 ? 160 : 40;
	p->step = g711 ? 160 : 320;
	p->pause = g711 ? 20 : 40;
	char name[512];
	(void)re_snprintf(name, sizeof(name), "%s.%s", p->voicefile,
			  pt == 0 ? "ulaw" : "alaw");
	p->ts = rand_u32();
	/* The socket is the call's until after the play is released. */
	p->sock4 = call_rtp_fd(c, AF_INET);
	p->sock6 = call_rtp_fd(c, AF_INET6);
	p->next = call_clock_ms(); /* the first packet goes out at once */
	int err = str_dup(&p->file, name);
	if (!err) {
		p->buf = static_cast<uint8_t *>(
			mem_alloc(p->size * PLAY_READ_PACKETS, nullptr));
		err = p->buf ? 0 : ENOMEM;
	}
	if (!err)
		err = pacer_join(p);
	if (err) {
		DEBUG_WARNING("%s: play could not be started (%m)\n",
			      c->call_id, err);
		c->act->play = static_cast<struct play_action *>(
			mem_deref(c->act->play));
		return false;
	}
	p->start = true;
	return true;
}

void call_action_close(void)
{
	/* Every call is gone, so the pacing threads are idle; joined before
	 * the queue they post to goes. */
	pacer_close();
	playq = static_cast<struct mqueue *>(mem_deref(playq));
	prompt_cache_clear();
}
