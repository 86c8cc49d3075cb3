/*
 * Dial and bridge. The dialling call (A) asks "/call/dial" to reach a
 * destination; the script places a second call (B), whose own action
 * later bridges it to A. The bridge action is shared by both calls, each
 * slot holding one reference, and knows both legs, so that either leg's
 * release takes it down and nothing ever points at a released call. The
 * dial reports its outcome to "/call/post" when it is released, and may
 * record the pair into records/<A>/<B>.wav. Main thread only; the
 * recorder's mixer thread only writes the file.
 */
#include <re.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include "call/call.h"
#include "action/call_action.h"
#include "action/call_dial.h"
#include "action/call_record.h"
#include "action/action_internal.h"
#include "call/call_internal.h"
#include "script/luacall.h"
#include "audio/recorder.h"
#include "cxx/jsonpf.h"
#include "cxx/path.h"

#define DEBUG_MODULE "call_dial"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	DIAL_FAILED = 0,
	DIAL_SUCCESSFUL = 1,
	DIAL_RECORD_FROM_ESTABLISH = 1,
	DIAL_RECORD_FROM_START = 2,
};

struct dial_action {
	bool start; /* "/call/dial" has been sent */
	bool end;   /* the bridge partner went away */
	char *to;   /* owned */
	int channel_id;
	const char *parent_call_id; /* borrowed: the dialling call's id */
	char *record_path;	    /* owned, once recording */
	struct recorder *recorder;  /* owned, once recording */
	bool answer_on_bridge;
	uint8_t dial_status;
	int duration; /* seconds the bridge was established */
	bool rec_started;
	int record;
	time_t connect_time;
	struct call *call; /* no ref: the dial is released before its call */
	uint64_t seq;	   /* tells this dial's "/call/dial" answer apart */
};

/* What a "/call/dial" request carries to its answer: the call, and which
 * of its dials asked, so that a late answer to a dial since left (by a
 * modification, a new dial) decides nothing for a newer one. */
struct dial_req {
	char *call_id; /* ref on the call's id */
	uint64_t seq;
};

/* Dials made by this process; 0 is no dial. */
static uint64_t dial_seq;

struct bridge_action {
	bool start;
	bool end;
	bool bridge_after_establish;
	bool established;
	time_t connect_time;
	time_t establish_time;
	/* No refs: the holder, and the partner once linked. Each call takes
	 * itself out in bridge_disconnect, before it is released. */
	struct call *leg[2];
};

/* ---- reports --------------------------------------------------------- */

static void dial_post_resp_handler(int err, const struct odict *dict,
				   void *arg) noexcept
{
	(void)err;
	(void)dict;
	struct call *c = get_call(static_cast<const char *>(arg));
	if (c && !c->destroy)
		get_action(c->call_id);
}

static void dial_record_h(struct call *c, struct mbuf *pcm, bool outbound,
			  void *arg);

static void dial_action_destructor(void *arg) noexcept
{
	auto *d = static_cast<struct dial_action *>(arg);
	struct call *c = d->call;
	int err;
	if (d->start) {
		if (c->rec_h == dial_record_h) {
			c->rec_h = nullptr;
			c->rec_a = nullptr;
		}
		play_force_end(c); /* the ringback */
		const time_t now = time(NULL);
		long waiting = now - d->connect_time;
		const struct bridge_action *b = c->act->bridge;
		if (b && b->established) {
			d->dial_status = DIAL_SUCCESSFUL;
			d->duration =
				static_cast<int>(now - b->establish_time);
			waiting = b->establish_time - d->connect_time;
		}
		/* Released here, before the report: the file named in it is
		 * complete by the time the script reads it. */
		d->recorder =
			static_cast<struct recorder *>(mem_deref(d->recorder));
		if (d->rec_started && d->record_path) {
			try {
				c->recordings.emplace_back(d->record_path);
			} catch (...) {
			}
		}
		err = lua_request(
			"/call/post", dial_post_resp_handler, c->call_id, true,
			"{\"call_id\":\"%H\",\"bridge_call_id\":\"%H\","
			"\"dial_status\":%d,\"duration\":%d,"
			"\"waiting_duration\":%ld,\"call_destroy\":%d%s%H%s}",
			cxx::json_str, c->call_id, cxx::json_str,
			c->bridge_call_id, int{d->dial_status}, d->duration,
			waiting, c->destroy ? 1 : 0,
			d->rec_started ? ",\"record_file\":\"" : "",
			cxx::json_str, d->rec_started ? d->record_path : "",
			d->rec_started ? "\"" : "");
		/* A bridge still up keeps naming its partner. */
		if (!bridge_partner(c))
			(void)call_set_bridge_call_id(c, nullptr);
	} else {
		err = lua_request("/call/post", dial_post_resp_handler,
				  c->call_id, true,
				  "{\"call_id\":\"%H\",\"error\":true,"
				  "\"dial_status\":%d,\"duration\":0}",
				  cxx::json_str, c->call_id, int{DIAL_FAILED});
	}
	if (err) {
		DEBUG_WARNING("%s: dial report failed (%m)\n", c->call_id,
			      err);
		/* A modification waits for this report's answer to ask. */
		if (c->act->modify)
			get_action(c->call_id);
	}
	mem_deref(d->recorder);
	mem_deref(d->record_path);
	mem_deref(d->to);
}

/* Release the call's dial, which reports. A dial whose call is bridged
 * takes the bridge down with it: a bridge is never left without the dial
 * that made it. */
static void dial_release(struct call *c)
{
	if (bridge_partner(c))
		bridge_disconnect(c);
	c->act->dial =
		static_cast<struct dial_action *>(mem_deref(c->act->dial));
}

/* ---- dial ------------------------------------------------------------ */

struct dial_action *call_dial(struct call *c, int channel_id, const char *to)
{
	if (!c)
		return nullptr;
	if (c->act->dial)
		dial_release(c);
	auto *d = static_cast<struct dial_action *>(mem_zalloc(
		sizeof(struct dial_action), dial_action_destructor));
	if (!d)
		return nullptr;
	d->call = c;
	d->seq = ++dial_seq;
	d->parent_call_id = c->call_id;
	d->channel_id = channel_id;
	if (str_dup(&d->to, to ? to : "")) {
		mem_deref(d); /* reports the not-started form */
		return nullptr;
	}
	c->act->dial = d;
	DEBUG_INFO("dial request for call id %s \n", c->call_id);
	return d;
}

void dial_configure(struct dial_action *d, bool answer_on_bridge, int record)
{
	if (!d)
		return;
	d->answer_on_bridge = answer_on_bridge;
	d->record = record;
}

bool dial_started(const struct dial_action *d)
{
	return d && d->start;
}

static void dial_req_destructor(void *arg) noexcept
{
	mem_deref(static_cast<struct dial_req *>(arg)->call_id);
}

static void dial_resp_handler(int err, const struct odict *dict,
			      void *arg) noexcept
{
	const auto *req = static_cast<const struct dial_req *>(arg);
	struct call *c = get_call(req->call_id);
	/* Gone, or the dial was released meanwhile: nothing to answer. */
	if (!c || c->destroy)
		return;
	if (!c->act->dial || c->act->dial->seq != req->seq ||
	    !c->act->dial->start) {
		DEBUG_INFO("%s: answer of an earlier dial ignored\n",
			   c->call_id);
		return;
	}
	bool failed = err != 0;
	if (!err) {
		const struct odict_entry *e =
			dict ? odict_lookup(dict, "error") : nullptr;
		failed = e && e->type == ODICT_BOOL && e->u.boolean;
		if (failed)
			DEBUG_INFO("call dial failed for  call id %s \n",
				   c->call_id);
		else
			DEBUG_INFO("call dial successfull for  call id %s\n",
				   c->call_id);
	}
	if (failed)
		dial_release(c); /* reports; its answer asks again */
	else
		get_action(c->call_id);
}

void dial_start(struct call *c)
{
	struct dial_action *d = c ? c->act->dial : nullptr;
	if (!d || d->start)
		return;
	if (c->uac && c->status != ESTABLISHED)
		return;
	d->start = true;
	d->connect_time = time(NULL);
	c->leg_fail_code = 0; /* a new dial, a new outcome */
	DEBUG_INFO("starting dial  for call id %s dest %s %d \n", c->call_id,
		   d->to, d->record);
	auto *req = static_cast<struct dial_req *>(
		mem_zalloc(sizeof(struct dial_req), dial_req_destructor));
	int err = ENOMEM;
	if (req) {
		req->call_id = static_cast<char *>(mem_ref(c->call_id));
		req->seq = d->seq;
		err = lua_request("/call/dial", dial_resp_handler, req, true,
				  "{\"to\":\"%H\",\"call_id\":\"%H\","
				  "\"from\":\"%H\"}",
				  cxx::json_str, d->to, cxx::json_str,
				  c->call_id, cxx::json_str, c->caller_id);
		mem_deref(req); /* the request holds it until its answer */
	}
	if (err) {
		DEBUG_WARNING("%s: dial request failed (%m)\n", c->call_id,
			      err);
		dial_release(c);
		return;
	}
	/* The caller hears the ringback the script plays meanwhile. */
	if (!c->uac && !d->answer_on_bridge)
		(void)call_answer(c, 200, "OK");
}

/* ---- recording ------------------------------------------------------- */

static void dial_record_h(struct call *c, struct mbuf *pcm, bool outbound,
			  void *arg)
{
	(void)arg;
	struct dial_action *d = c->act->dial;
	if (!d || !d->recorder)
		return;
	recorder_write_buffer(d->recorder,
			      reinterpret_cast<const int16_t *>(mbuf_buf(pcm)),
			      mbuf_get_left(pcm) / 2, outbound);
}

static void start_dial_record(struct call *c)
{
	struct dial_action *d = c->act->dial;
	const struct bridge_action *b = c->act->bridge;
	if (!d || d->rec_started || d->record <= 0 || !b)
		return;
	if (d->record != DIAL_RECORD_FROM_START &&
	    !(d->record == DIAL_RECORD_FROM_ESTABLISH && b->established))
		return;
	char dir[REC_PATH_SIZE];
	char path[REC_PATH_SIZE];
	int err = get_rec_path(dir, sizeof(dir), c->call_id);
	if (err) {
		DEBUG_WARNING("%s: no recording directory (%m)\n", c->call_id,
			      err);
		return;
	}
	try {
		if (re_snprintf(path, sizeof(path), "%s/%s.wav", dir,
				cxx::safe_name(c->bridge_call_id).c_str()) < 0)
			return;
	} catch (...) {
		return;
	}
	struct recorder *rec = nullptr;
	if (recorder_init(&rec, path))
		return; /* the recorder said why; the bridge goes on */
	if (str_dup(&d->record_path, path)) {
		mem_deref(rec);
		return;
	}
	recorder_start(rec);
	d->recorder = rec;
	d->rec_started = true;
	c->rec_h = dial_record_h;
	c->rec_a = nullptr;
}

/* ---- bridge ---------------------------------------------------------- */

static void bridge_destructor(void *arg) noexcept
{
	static_cast<struct bridge_action *>(arg)->end = true;
}

struct bridge_action *bridge_alloc(struct call *c, bool after_establish)
{
	auto *b = static_cast<struct bridge_action *>(
		mem_zalloc(sizeof(struct bridge_action), bridge_destructor));
	if (!b)
		return nullptr;
	b->bridge_after_establish = after_establish;
	b->leg[0] = c;
	return b;
}

bool bridge_started(const struct bridge_action *b)
{
	return b && b->start;
}

bool bridge_established(const struct bridge_action *b)
{
	return b && b->established;
}

void bridge_hold(struct call *c, struct bridge_action *b)
{
	c->act->bridge = b;
	c->bridged = b != nullptr;
}

struct call *bridge_partner(const struct call *c)
{
	const struct bridge_action *b = c && c->act ? c->act->bridge : nullptr;
	if (!b || !b->start || b->end)
		return nullptr;
	return b->leg[0] == c ? b->leg[1] : b->leg[0];
}

int bridge_call(struct call *c)
{
	struct bridge_action *b = c ? c->act->bridge : nullptr;
	if (!b)
		return -1;
	if (b->start)
		return 0;
	if (b->bridge_after_establish && c->status != ESTABLISHED)
		return 0;
	struct call *p = get_call(c->bridge_call_id);
	if (!p || p->destroy) {
		DEBUG_WARNING("bridge call not exist \n");
		/* A failed bridge leaves no partner named. */
		(void)call_set_bridge_call_id(c, nullptr);
		return -1;
	}
	if (p->act->bridge) {
		DEBUG_WARNING("another party already bridged \n");
		(void)call_set_bridge_call_id(c, nullptr);
		return -1;
	}
	if (call_set_bridge_call_id(p, c->call_id))
		return -1;
	bridge_hold(p, static_cast<struct bridge_action *>(mem_ref(b)));
	b->leg[0] = c;
	b->leg[1] = p;
	b->start = true;
	b->connect_time = time(NULL);
	if (c->status == ESTABLISHED)
		bridge_send_response(c, 200, "OK");
	else if (c->status == RINGING)
		/* It rang before the link: the partner rings now. */
		bridge_send_response(c, 180, "Ringing");
	else if (p->status == ESTABLISHED)
		(void)call_answer(c, 200, "OK");
	return 0;
}

void bridge_send_response(struct call *c, int code, const char *reason)
{
	struct bridge_action *b = c ? c->act->bridge : nullptr;
	if (!b || !b->start || b->end)
		return;
	struct call *p = bridge_partner(c);
	if (!p || p->destroy) {
		DEBUG_WARNING("bridge call not exist \n");
		return;
	}
	/* A ringing leg without early media gives the caller nothing to
	 * hear: its provisional answers go on without SDP, so that the
	 * caller's phone plays its own ringback. */
	(void)call_answer(p, code, reason, code >= 200 || c->early_media);
	if (c->status == ESTABLISHED && p->status == ESTABLISHED) {
		/* The talk time counts from the first moment both were up. */
		if (!b->established) {
			b->established = true;
			b->establish_time = time(NULL);
		}
		play_force_end(c);
		play_force_end(p);
		DEBUG_INFO("call bridge established \n");
	}
	start_dial_record(c);
	start_dial_record(p);
}

/* The call whose dial joined c (the holder of the bridge) and p: the one
 * with a dial running, else the call either leg was placed for. */
static const char *joining_dial(const struct call *c, const struct call *p)
{
	if (p->act->dial && dial_started(p->act->dial))
		return p->call_id;
	if (c->act->dial && dial_started(c->act->dial))
		return c->call_id;
	if (!c->parent_call_id.empty())
		return c->parent_call_id.c_str();
	if (!p->parent_call_id.empty())
		return p->parent_call_id.c_str();
	return nullptr;
}

void bridge_note(struct call *c, bool linked)
{
	struct call *p = bridge_partner(c);
	if (!p)
		return;
	call_cdr_bridge(c, p, linked, linked ? joining_dial(c, p) : nullptr,
			bridge_established(c->act->bridge));
}

/* A leg refused by its far end before the bridge came up leaves an
 * unanswered inbound partner its status, to be rejected with. A leg the
 * switch cancelled (487) says nothing about the callee. */
static void bridge_leg_failed(const struct bridge_action *b,
			      const struct call *c, struct call *p)
{
	if (b->established || !c->uac || c->status == ESTABLISHED ||
	    p->uac || p->answered || c->end_cause || c->end_code < 400 ||
	    c->end_code > 699 || c->end_code == 487)
		return;
	try {
		p->leg_fail_reason =
			c->end_reason.empty() ? "Failed" : c->end_reason;
	} catch (...) {
		return;
	}
	p->leg_fail_code = c->end_code;
}

/* Let go of the call's bridge reference and its partner's name. */
static void bridge_leave(struct call *c)
{
	mem_deref(c->act->bridge);
	bridge_hold(c, nullptr);
	(void)call_set_bridge_call_id(c, nullptr);
}

void bridge_disconnect(struct call *c)
{
	struct bridge_action *b = c ? c->act->bridge : nullptr;
	if (!b || !b->start || b->end)
		return;
	struct call *p = bridge_partner(c);
	b->end = true;
	if (p) {
		bridge_leg_failed(b, c, p);
		if (p->act->dial) {
			p->act->dial->end = true;
			p->act->dial = static_cast<struct dial_action *>(
				mem_deref(p->act->dial));
		} else {
			get_action(p->call_id);
		}
		bridge_leave(p);
	}
	c->act->dial =
		static_cast<struct dial_action *>(mem_deref(c->act->dial));
	bridge_leave(c);
	DEBUG_INFO("call bridge disconnected \n");
}
