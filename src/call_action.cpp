/*
 * Call actions. Each call asks the "/call/action" script for its next
 * step, carries the answer out (play a prompt, gather digits or speech,
 * answer, leave, hang up), reports outcomes to "/call/post" and asks
 * again. Everything runs on the main loop; a play thread only paces RTP
 * and hands its request for the next action back through playq.
 */
#include <re.h>
#include <rem.h>
#include <sys/stat.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include "call.h"
#include "call_action.h"
#include "luacall.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/thread.h"

#define DEBUG_MODULE "call_action"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	GATHER_TIMER_MS = 1000,
	GATHER_TIMEOUT_DFLT = 5,
	GATHER_FINISH_DFLT = '#',
	/* The spoken answer starts this many bytes (2.25 s) before the
	 * moment speech was detected. */
	GATHER_PREROLL = 36000,
	INPUT_MAX = 99,
	/* Behind the clock by more than this, a play thread starts pacing
	 * afresh instead of sending a burst. */
	PLAY_MAX_LAG_MS = 200,
};

/* Requests for the next action from play threads; main loop consumes. */
static struct mqueue *playq;

static void action_resp_handler(int err, const struct odict *dict,
				void *arg) noexcept;
static bool play_started(const struct play_action *p);
static bool gather_started(const struct gather_action *g);
static void gather_configure(struct gather_action *g,
			     const struct odict *dict);

/* ---- the action loop ----------------------------------------------- */

void get_action(const char *call_id)
{
	struct call *c = get_call(call_id);
	if (!c || c->destroy)
		return;
	if (play_running(c))
		return;
	bool modify = c->modify;
	c->modify = false;
	DEBUG_INFO("getting call actions for call id %s \n", c->call_id);
	int err = lua_request("/call/action", action_resp_handler, c->call_id,
			      true, "{\"call_id\":\"%H\",\"modify\":%s}",
			      cxx::json_str, c->call_id,
			      modify ? "true" : "false");
	if (err)
		DEBUG_WARNING("%s: action request failed (%m)\n", c->call_id,
			      err);
}

static void post_resp_handler(int err, const struct odict *dict,
			      void *arg) noexcept
{
	(void)err;
	(void)dict;
	struct call *c = get_call(static_cast<const char *>(arg));
	if (c && !c->destroy)
		get_action(c->call_id);
}

/* A number member as a signed 32-bit value, or dflt. */
static int dict_int(const struct odict *d, const char *key, int dflt)
{
	return static_cast<int>(
		static_cast<int32_t>(cxx::odict_int(d, key, dflt)));
}

static bool dict_has_number(const struct odict *d, const char *key)
{
	const struct odict_entry *e = odict_lookup(d, key);
	return e && (e->type == ODICT_INT || e->type == ODICT_DOUBLE);
}

static void hangup(struct call *c)
{
	DEBUG_INFO("hangup call %s \n", c->call_id);
	if (!c->uac && (c->status == DIALING || c->status == RINGING))
		(void)call_reject(c, 403, "Forbidden");
	c->destroy = true;
}

static void action_resp_handler(int err, const struct odict *dict,
				void *arg) noexcept
{
	const char *id = static_cast<const char *>(arg);
	if (err || !dict || !dict_has_number(dict, "action_id"))
		return;
	struct call *c = get_call(id);
	if (!c)
		return;
	if (c->modify)
		return; /* the request that the modification causes follows */

	int action = dict_int(dict, "action_id", 0);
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
	case ACTION_ANSWER:
		(void)call_answer(c, 200, "OK");
		get_action(c->call_id);
		break;
	case ACTION_LEAVE:
		(void)modify_call(c->call_id);
		break;
	default:
		DEBUG_INFO("action %d for call id %s not supported, getting "
			   "action again \n",
			   action, c->call_id);
		get_action(c->call_id);
		break;
	}
}

static void gather_start(struct call *c);
static bool play_start(struct call *c);

void start_action(struct call *c)
{
	if (!c)
		return;
	if (c->gather && !gather_started(c->gather)) {
		if (c->status != ESTABLISHED)
			return;
		gather_start(c);
	}
	if (c->play && !play_started(c->play)) {
		if (c->status != ESTABLISHED)
			return;
		(void)play_start(c);
		DEBUG_INFO("starting play  for call id %s \n", c->call_id);
	}
}

void action_timer_call(struct call *c)
{
	(void)c; /* recordings have no silence time-out without a record */
}

void transfer_call(struct call *c, const struct pl *to)
{
	(void)to;
	if (!c)
		return;
	/* Only a call in an established bridge has a partner to hand over. */
	DEBUG_WARNING("call refer not possible for  call id %s \n",
		      c->call_id);
}

/* ---- bridge hooks --------------------------------------------------- */

int bridge_call(struct call *c)
{
	(void)c;
	return -1;
}

void bridge_send_response(struct call *c, int code, const char *reason)
{
	(void)c;
	(void)code;
	(void)reason;
}

void bridge_disconnect(struct call *c)
{
	(void)c;
}

/* ---- play ----------------------------------------------------------- */

struct play_action {
	bool start;	       /* main thread only */
	std::atomic<bool> end; /* played out, or stop now */
	std::mutex wake_lock;  /* with wake: cuts the pause short */
	std::condition_variable wake;
	std::atomic<bool> forceend; /* stopped from outside: no request */
	char *voicefile;	    /* owned */
	std::thread thr;
	int num_play; /* play thread only */
	int max_play;
	struct call *call; /* no ref: released before the call */
};

static void playq_handler(int id, void *data, void *arg) noexcept
{
	(void)id;
	(void)arg;
	auto *call_id = static_cast<char *>(data);
	get_action(call_id);
	mem_deref(call_id);
}

static void play_destructor(void *arg) noexcept
{
	auto *p = static_cast<struct play_action *>(arg);
	{
		/* The main loop waits for the join: wake the thread from its
		 * pause rather than wait for the pause to run out. */
		std::scoped_lock lk(p->wake_lock);
		p->end = true;
	}
	p->wake.notify_one();
	if (p->thr.joinable())
		p->thr.join();
	mem_deref(p->voicefile);
	p->~play_action();
}

bool play_running(const struct call *c)
{
	return c && c->play && !c->play->end;
}

static bool play_started(const struct play_action *p)
{
	return p && p->start;
}

void play(struct call *c, const char *voicefile, int repeat)
{
	if (!c)
		return;
	if (!c->uac)
		(void)call_answer(c, 200, "OK");
	c->play = static_cast<struct play_action *>(mem_deref(c->play));
	DEBUG_INFO("playing file %s \n", voicefile);
	if (!playq && mqueue_alloc(&playq, playq_handler, NULL)) {
		DEBUG_WARNING("play queue could not be made\n");
		return;
	}
	void *mem = mem_zalloc(sizeof(struct play_action), play_destructor);
	if (!mem)
		return;
	auto *p = new (mem) play_action{};
	p->max_play = repeat;
	p->call = c;
	if (str_dup(&p->voicefile, voicefile ? voicefile : "")) {
		mem_deref(p);
		return;
	}
	c->play = p;
	start_action(c);
}

void play_force_end(struct call *c)
{
	if (!c || !c->play)
		return;
	c->play->forceend = true;
	c->play = static_cast<struct play_action *>(mem_deref(c->play));
}

/* Pause until the deadline (monotonic ms) or until the play must end. */
static void pause_until(struct play_action *p, uint64_t ms)
{
	auto deadline = std::chrono::steady_clock::time_point(
		std::chrono::milliseconds(ms));
	std::unique_lock lk(p->wake_lock);
	p->wake.wait_until(lk, deadline, [p] { return p->end.load(); });
}

/*
 * Body of a play thread: cut the prompt into packets and send one every
 * pause, paced by the monotonic clock so that a long prompt keeps time.
 */
static void play_thread(struct play_action *p, int pt) noexcept
{
	struct call *c = p->call;
	const bool g711 = pt == 0 || pt == 8;
	const size_t size = g711 ? 160 : 40;
	const uint32_t step = g711 ? 160 : 320;
	const uint64_t pause = g711 ? 20 : 40;
	char name[512];
	(void)re_snprintf(name, sizeof(name), "%s.%s", p->voicefile,
			  pt == 0 ? "ulaw" : "alaw");

	uint32_t ts = rand_u32();
	struct mbuf *mb = mbuf_alloc(RTP_HEADER_SIZE + size);
	std::vector<uint8_t> buf;
	try {
		buf.resize(size);
	} catch (...) {
		mb = static_cast<struct mbuf *>(mem_deref(mb));
	}
	uint64_t next = call_clock_ms();
	while (mb) {
		FILE *f = std::fopen(name, "rb");
		if (!f) {
			DEBUG_WARNING("file pointer is null %s \n", name);
			p->end = true;
			break;
		}
		while (!p->end && std::fread(buf.data(), 1, size, f) == size) {
			mb->pos = RTP_HEADER_SIZE;
			mb->end = RTP_HEADER_SIZE;
			(void)mbuf_write_mem(mb, buf.data(), size);
			mb->pos = RTP_HEADER_SIZE;
			(void)call_rtp_send(c, false, false,
					    static_cast<uint8_t>(pt), ts, mb);
			ts += step;
			next += pause;
			uint64_t now = call_clock_ms();
			if (now > next + PLAY_MAX_LAG_MS)
				next = now;
			pause_until(p, next);
		}
		std::fclose(f);
		++p->num_play;
		if (p->num_play < p->max_play) {
			if (p->end)
				break;
			continue;
		}
		p->end = true;
		break;
	}
	mem_deref(mb);

	if (p->end && !p->forceend && !c->destroy) {
		char *id = nullptr;
		if (!str_dup(&id, c->call_id) && mqueue_push(playq, 0, id))
			mem_deref(id);
	}
}

static bool play_start(struct call *c)
{
	struct play_action *p = c->play;
	int pt = call_payload_type(c);
	if (pt < 0) {
		/* Nothing negotiated: the play waits to be released. */
		p->start = true;
		return true;
	}
	if (!cxx::start_thread(p->thr, [p, pt] { play_thread(p, pt); })) {
		DEBUG_WARNING("%s: play thread could not be started\n",
			      c->call_id);
		c->play =
			static_cast<struct play_action *>(mem_deref(c->play));
		return false;
	}
	p->start = true;
	return true;
}

/* ---- gather --------------------------------------------------------- */

struct gather_action {
	char *call_id; /* ref on the call's id */
	int mode;
	bool start;
	bool end;
	char *input;	  /* owned, or none */
	struct mbuf *rec; /* owned: caller's PCM since the start */
	int num_digits;
	int timeout;
	int speech_timeout;
	int speech_result; /* 0 none, 1 speaking, 2 ended */
	int finish_on_key;
	size_t start_rec_pos;
	time_t tm;
	time_t speech_tm;
	struct tmr tmr;
	struct call *call; /* no ref: released before the call */
};

static bool gather_started(const struct gather_action *g)
{
	return g && g->start;
}

static void gather_configure(struct gather_action *g, const struct odict *dict)
{
	if (dict_has_number(dict, "timeout"))
		g->timeout = dict_int(dict, "timeout", g->timeout);
	if (dict_has_number(dict, "speechTimeout"))
		g->speech_timeout =
			dict_int(dict, "speechTimeout", g->speech_timeout);
	if (dict_has_number(dict, "numDigits"))
		g->num_digits = dict_int(dict, "numDigits", g->num_digits);
	if (dict_has_number(dict, "finishOnKey"))
		g->finish_on_key =
			dict_int(dict, "finishOnKey", g->finish_on_key);
}

static void clear_hooks(struct call *c)
{
	c->vad_detect = false;
	c->speech_start_h = nullptr;
	c->speech_exit_h = nullptr;
	c->dtmf_h = nullptr;
	c->dtmf_a = nullptr;
	c->rec_h = nullptr;
	c->rec_a = nullptr;
}

/* A path component made from a script's call id: no directory climbing. */
static std::string safe_name(const char *id)
{
	std::string s = id ? id : "";
	for (char &ch : s)
		if (ch == '/' || ch == '\\' ||
		    static_cast<unsigned char>(ch) < 0x20)
			ch = '_';
	if (s.empty() || s == "." || s == "..")
		s.insert(0, "_");
	return s;
}

static void gather_post(struct gather_action *g)
{
	char path[512] = "";
	if (g->rec) {
		std::string dir;
		try {
			dir = "records/" + safe_name(g->call_id);
		} catch (...) {
		}
		(void)mkdir(dir.c_str(), 0777);
		dir += "/gather";
		(void)mkdir(dir.c_str(), 0777);
		(void)re_snprintf(path, sizeof(path), "%s/%u.wav", dir.c_str(),
				  rand_u32() & 0x7fffffff);
		(void)write_call_record(g->rec, path);
	}
	struct call *c = g->call;
	int err;
	if ((g->input && *g->input) || *path) {
		err = lua_request(
			"/call/post", post_resp_handler, g->call_id, true,
			"{\"call_id\":\"%H\",\"digits\":\"%H\","
			"\"rec_path\":\"%H\",\"call_destroy\":%d}",
			cxx::json_str, g->call_id, cxx::json_str, g->input,
			cxx::json_str, path, c && c->destroy ? 1 : 0);
	} else {
		err = lua_request("/call/post", post_resp_handler, g->call_id,
				  true, "{\"call_id\":\"%H\",\"error\":true}",
				  cxx::json_str, g->call_id);
	}
	if (err)
		DEBUG_WARNING("%s: gather report failed (%m)\n", g->call_id,
			      err);
	if (c) {
		clear_hooks(c);
		play_force_end(c);
	}
}

static void gather_destructor(void *arg) noexcept
{
	auto *g = static_cast<struct gather_action *>(arg);
	g->end = true;
	tmr_cancel(&g->tmr);
	gather_post(g);
	mem_deref(g->input);
	mem_deref(g->rec);
	mem_deref(g->call_id);
}

struct gather_action *gather(struct call *c, int mode)
{
	if (!c)
		return nullptr;
	DEBUG_INFO("gather request for call id %s \n", c->call_id);
	if (!c->uac)
		(void)call_answer(c, 200, "OK");
	c->gather = static_cast<struct gather_action *>(mem_deref(c->gather));
	auto *g = static_cast<struct gather_action *>(
		mem_zalloc(sizeof(struct gather_action), gather_destructor));
	if (!g)
		return nullptr;
	tmr_init(&g->tmr);
	g->mode = mode;
	g->timeout = GATHER_TIMEOUT_DFLT;
	g->finish_on_key = GATHER_FINISH_DFLT;
	g->call_id = static_cast<char *>(mem_ref(c->call_id));
	g->call = c;
	c->gather = g;
	start_action(c);
	return g;
}

static void handle_gather_verb(struct call *c)
{
	struct gather_action *g = c->gather;
	if (!g || !g->rec)
		return;
	g->rec->pos = std::min(g->start_rec_pos, g->rec->end);
	size_t left = mbuf_get_left(g->rec);
	DEBUG_INFO("total record size %zu start pos %zu end pos %zu\n", left,
		   g->start_rec_pos, g->rec->end);
	if (!left) {
		g->speech_result = 0;
		mbuf_rewind(g->rec);
		return;
	}
	clear_hooks(c);
	g->end = true;
}

static void gather_dtmf_handler(struct call *c, int event, void *arg)
{
	(void)arg;
	struct gather_action *g = c->gather;
	if (!g || !g->start || g->mode == GATHER_VOICE)
		return;
	int key = telev_code2digit(event);
	DEBUG_INFO("gathering dtmf %d %d \n", event, key);
	if (g->finish_on_key > 0 && g->finish_on_key == key)
		g->end = true;
	if (event < 0 || g->end)
		return;
	size_t have = g->input ? std::strlen(g->input) : 0;
	if (g->num_digits && have >= static_cast<size_t>(g->num_digits))
		return;
	char next[INPUT_MAX + 1];
	(void)re_snprintf(next, sizeof(next), "%s%d", g->input ? g->input : "",
			  event);
	g->input = static_cast<char *>(mem_deref(g->input));
	(void)str_dup(&g->input, next);
}

static void gather_start_h(struct call *c)
{
	struct gather_action *g = c->gather;
	if (!g)
		return;
	if (g->speech_result != 0) {
		DEBUG_WARNING("speech started already \n");
		return;
	}
	size_t end = g->rec ? g->rec->end : 0;
	g->start_rec_pos = end > GATHER_PREROLL ? end - GATHER_PREROLL : end;
	g->speech_result = 1;
	play_force_end(c);
}

static void gather_exit_h(struct call *c)
{
	struct gather_action *g = c->gather;
	if (!g)
		return;
	g->speech_tm = time(NULL);
	if (g->speech_result == 1) {
		g->speech_result = 2;
		if (g->speech_timeout == 0)
			handle_gather_verb(c);
	}
}

static void gather_record_h(struct call *c, struct mbuf *pcm, bool outbound,
			    void *arg)
{
	(void)c;
	auto *rec = static_cast<struct mbuf *>(arg);
	if (outbound || !rec)
		return;
	size_t pos = rec->pos;
	rec->pos = rec->end;
	(void)mbuf_write_mem(rec, mbuf_buf(pcm), mbuf_get_left(pcm));
	rec->pos = pos;
}

static void gather_tmr_handler(void *arg) noexcept
{
	auto *g = static_cast<struct gather_action *>(arg);
	struct call *c = g->call;
	time_t now = time(NULL);
	if (play_running(c))
		g->tm = now;
	if (g->mode != GATHER_DTMF && g->speech_timeout > 0 &&
	    g->speech_result == 2 && now - g->speech_tm >= g->speech_timeout)
		handle_gather_verb(c);
	if (g->mode != GATHER_VOICE) {
		size_t have = g->input ? std::strlen(g->input) : 0;
		if (g->num_digits > 0 &&
		    have >= static_cast<size_t>(g->num_digits))
			g->end = true;
		if (now - g->tm > g->timeout)
			g->end = true;
	}
	if (g->end && c->gather == g) {
		c->gather = static_cast<struct gather_action *>(
			mem_deref(c->gather));
		return;
	}
	tmr_start(&g->tmr, GATHER_TIMER_MS, gather_tmr_handler, g);
}

static void gather_start(struct call *c)
{
	struct gather_action *g = c->gather;
	g->tm = time(NULL);
	tmr_start(&g->tmr, GATHER_TIMER_MS, gather_tmr_handler, g);
	g->start = true;
	g->speech_result = 0;
	if (g->mode == GATHER_VOICE || g->mode == GATHER_BOTH) {
		c->vad_detect = true;
		c->speech_start_h = gather_start_h;
		c->speech_exit_h = gather_exit_h;
		c->rec_h = gather_record_h;
		g->rec = mbuf_alloc(100);
		c->rec_a = g->rec;
	}
	if (g->mode == GATHER_DTMF || g->mode == GATHER_BOTH) {
		c->dtmf_h = gather_dtmf_handler;
		c->dtmf_a = nullptr;
	}
	DEBUG_INFO("starting gather  for call id %s \n", c->call_id);
	get_action(c->call_id);
}

void call_action_close(void)
{
	playq = static_cast<struct mqueue *>(mem_deref(playq));
}
