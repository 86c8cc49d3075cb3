/*
 * Call actions. Each call asks the "/call/action" script for its next
 * step, carries the answer out (play a prompt, gather digits or speech,
 * answer, leave, hang up), reports outcomes to "/call/post" and asks
 * again. Everything runs on the main loop; the pacing threads only send
 * the prompts' RTP and hand requests for the next action back through
 * playq.
 */
#include <re.h>
#include <rem.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "call.h"
#include "call_action.h"
#include "luacall.h"
#include "cxx/deadline_heap.h"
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
	/* The caller's audio a gather holds at most: 60 s of 16-bit PCM at
	 * 8 kHz, whatever rate the packets arrive at. */
	GATHER_REC_MAX = 960000,
	INPUT_MAX = 99,
	/* Behind the clock by more than this, a play starts pacing afresh
	 * instead of sending a burst. */
	PLAY_MAX_LAG_MS = 200,
	/* Packets a play reads from its file at a time. */
	PLAY_READ_PACKETS = 20,
};

/* Requests for the next action from plays; the main loop consumes. */
static struct mqueue *playq;

static void action_resp_handler(int err, const struct odict *dict,
				void *arg) noexcept;
static void modify_resp_handler(int err, const struct odict *dict,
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
	/* A modification asks once: whatever else wants the next action
	 * meanwhile (the report of a left action, a play that ended just
	 * before) waits for the answer of that request. */
	if (c->modify_asked)
		return;
	const bool modify = c->modify;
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
		c->modify_asked = modify;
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
	if (c->modify)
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
	c->modify = false;
	c->modify_asked = false;
	if (err || !dict || !dict_has_number(dict, "action_id"))
		return;
	action_do(c, dict);
}

/* Carry out one answer of the action script. */
static void action_do(struct call *c, const struct odict *dict)
{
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

/*
 * Prompts are paced by a few threads shared by all plays instead of one
 * thread per playing call. Each play keeps its own due time (monotonic ms,
 * advanced by one pause per packet), so calls started at different moments
 * keep their own phase. The plays wait in one heap by due time: one idle
 * thread (the leader) sleeps until the earliest due time, and a thread
 * that finds packets due takes a few of them and sends them, waking an
 * idle thread to help while more are due and to keep watch while it
 * sends. A thread held up by the scheduler so delays a few packets, not a
 * fixed share of the calls.
 */
enum {
	PLAY_PACERS_MAX = 4,
	/* Scheduling niceness of the pacing threads. */
	PLAY_PACER_NICE = -10,
	/* Packets a thread takes at once: fewer turns of the lock, while
	 * the others still share a burst. */
	PLAY_BATCH = 8,
};
/* The largest payload of a packet (G.711). */
static constexpr size_t PLAY_PACKET_MAX = 160;

struct pacer;

struct play_action {
	bool start;		    /* main thread only */
	std::atomic<bool> end;	    /* played out, or stopped */
	std::atomic<bool> forceend; /* stopped from outside: no request */
	char *voicefile;	    /* owned */
	/* The pacing threads that serve the play, or none (not paced). */
	struct pacer *thr;
	int num_play; /* the pacing threads' while the play is paced */
	int max_play;
	struct call *call; /* no ref: released before the call */

	/* Set before the play joins the pacer, then read-only. */
	char *file; /* owned: the prompt file's name */
	uint8_t pt;
	uint32_t step;	/* RTP timestamp step per packet */
	uint32_t pause; /* ms between packets */
	size_t size;	/* payload bytes per packet */

	/* The pacing threads', one at a time: whichever takes it from the
	 * heap owns these until it puts it back. */
	int fd = -1;	/* owned: the pass being played, or -1 */
	uint8_t *buf;	/* owned: read ahead from fd, PLAY_READ_PACKETS */
	size_t buf_pos; /* next unsent byte in buf */
	size_t buf_len; /* bytes in buf */
	bool sent_pass; /* this pass has sent a packet */
	uint32_t ts;
	uint64_t next; /* due time of the next packet, monotonic ms */

	/* Under thr->lock. */
	size_t slot = SIZE_MAX; /* place in the heap */
	bool sending;		/* taken from the heap by a thread */
	bool gone;		/* released: never back on the heap */
};

/* The pacing threads and the plays they serve. */
struct pacer {
	std::mutex lock;
	std::condition_variable lead;	/* the leader: earlier due, or stop */
	std::condition_variable follow; /* other idle threads */
	std::condition_variable idle;	/* a play's packet has gone out */
	cxx::deadline_heap<struct play_action,
			   cxx::member_place<play_action, &play_action::slot>>
		due;
	size_t sending = 0;	/* plays taken from the heap */
	bool leader = false;	/* an idle thread watches the clock */
	uint64_t lead_due = 0;	/* until then; UINT64_MAX: no play */
	unsigned followers = 0; /* idle threads without a deadline */
	bool stop = false;

	struct worker {
		std::thread thr;
		struct mbuf *mb = nullptr; /* owned: its packet buffer */
	};
	std::vector<worker> workers;

	~pacer()
	{
		{
			std::scoped_lock lk(lock);
			stop = true;
		}
		lead.notify_all();
		follow.notify_all();
		for (auto &w : workers) {
			if (w.thr.joinable())
				w.thr.join();
			mem_deref(w.mb);
		}
	}
};

/* Started at the first play, stopped by call_action_close (main thread). */
static std::unique_ptr<struct pacer> pacing;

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
static void play_finish(struct play_action *p)
{
	p->end = true;
	if (!p->forceend && !p->call->destroy)
		play_request(p->call);
}

/*
 * Have a whole packet in the play's read-ahead buffer; false at the end of
 * the file (or a read error), when less than a packet is left. Prompt
 * files are read with plain descriptors, a few packets at a time: a stdio
 * stream is linked into the process's list of open streams, and closing
 * one walks that list, which with a thousand prompts playing cost more
 * than reading them.
 */
static bool play_fill(struct play_action *p)
{
	if (p->buf_len - p->buf_pos >= p->size)
		return true;
	size_t left = p->buf_len - p->buf_pos;
	std::memmove(p->buf, p->buf + p->buf_pos, left);
	p->buf_pos = 0;
	p->buf_len = left;
	const size_t cap = p->size * PLAY_READ_PACKETS;
	while (p->buf_len < cap) {
		ssize_t n = read(p->fd, p->buf + p->buf_len, cap - p->buf_len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		p->buf_len += static_cast<size_t>(n);
	}
	return p->buf_len >= p->size;
}

/*
 * Send the play's next packet from mb, whose buffer has room for the RTP
 * header and the largest payload, and set its next due time. False when
 * the play ended instead. Pacing thread, without its lock.
 */
static bool play_packet(struct play_action *p, struct mbuf *mb)
{
	uint8_t *payload = mb->buf + RTP_HEADER_SIZE;
	for (;;) {
		if (p->fd < 0) {
			p->fd = open(p->file, O_RDONLY | O_CLOEXEC);
			if (p->fd < 0) {
				DEBUG_WARNING("file pointer is null %s \n",
					      p->file);
				play_finish(p);
				return false;
			}
			p->sent_pass = false;
			p->buf_pos = p->buf_len = 0;
		}
		if (play_fill(p))
			break;
		/* A short last piece is not sent. */
		close(p->fd);
		p->fd = -1;
		++p->num_play;
		/* A file without one whole packet is played out at once,
		 * however many times it should loop. */
		if (p->num_play >= p->max_play || !p->sent_pass) {
			play_finish(p);
			return false;
		}
	}
	std::memcpy(payload, p->buf + p->buf_pos, p->size);
	p->buf_pos += p->size;
	p->sent_pass = true;
	mb->pos = RTP_HEADER_SIZE;
	mb->end = RTP_HEADER_SIZE + p->size;
	(void)call_rtp_send(p->call, false, false, p->pt, p->ts, mb);
	p->ts += p->step;
	p->next += p->pause;
	uint64_t now = call_clock_ms();
	if (now > p->next + PLAY_MAX_LAG_MS)
		p->next = now;
	return true;
}

static std::chrono::steady_clock::time_point play_time(uint64_t ms)
{
	/* The monotonic clock of call_clock_ms. */
	return std::chrono::steady_clock::time_point(
		std::chrono::milliseconds(ms));
}

/* Wake the leader if a play now on the heap is due before the time it
 * sleeps until. Under pc->lock. */
static void pacer_watch(struct pacer *pc)
{
	if (pc->leader && !pc->due.empty() && pc->due.top_due() < pc->lead_due)
		pc->lead.notify_one();
}

/* Body of a pacing thread: send the packets that are due, a few at a time,
 * else watch the clock as the leader or wait as a follower. */
/*
 * A packet that waits for a busy core arrives late, and the far end hears
 * it. Pacing threads ask the scheduler for precedence over the switch's
 * other work; where the process may not raise it, they run as they are.
 */
static void pacer_priority(void)
{
	errno = 0;
	if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()),
			PLAY_PACER_NICE) != 0)
		DEBUG_INFO("prompt pacing at normal priority (%m)\n", errno);
}

static void play_thread(struct pacer *pc, struct mbuf *mb) noexcept
{
	pacer_priority();
	struct play_action *batch[PLAY_BATCH];
	bool more[PLAY_BATCH];
	std::unique_lock lk(pc->lock);
	while (!pc->stop) {
		uint64_t now = call_clock_ms();
		size_t n = 0;
		while (n < PLAY_BATCH && !pc->due.empty() &&
		       pc->due.top_due() <= now) {
			struct play_action *p = pc->due.pop();
			p->sending = true;
			batch[n++] = p;
		}
		if (n) {
			pc->sending += n;
			bool more_due =
				!pc->due.empty() && pc->due.top_due() <= now;
			if ((more_due || !pc->leader) && pc->followers)
				pc->follow.notify_one();
			lk.unlock();
			for (size_t i = 0; i < n; ++i)
				more[i] = play_packet(batch[i], mb);
			lk.lock();
			/* Back on the heap: room was kept at the join. */
			pc->sending -= n;
			bool gone = false;
			for (size_t i = 0; i < n; ++i) {
				struct play_action *p = batch[i];
				p->sending = false;
				if (p->gone)
					gone = true;
				else if (more[i])
					pc->due.push(p, p->next);
			}
			if (gone)
				pc->idle.notify_all();
			pacer_watch(pc);
			continue;
		}
		if (pc->leader) {
			++pc->followers;
			pc->follow.wait(lk);
			--pc->followers;
			continue;
		}
		pc->leader = true;
		pc->lead_due =
			pc->due.empty() ? UINT64_MAX : pc->due.top_due();
		if (pc->lead_due == UINT64_MAX)
			pc->lead.wait(lk);
		else
			pc->lead.wait_until(lk, play_time(pc->lead_due));
		pc->leader = false;
	}
}

/* The pacing threads, started at the first play; none when not one of
 * them could be started. */
static struct pacer *pacer_get(void)
{
	if (pacing)
		return pacing.get();
	unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u,
				static_cast<unsigned>(PLAY_PACERS_MAX));
	try {
		auto pc = std::make_unique<struct pacer>();
		pc->workers.reserve(n);
		for (unsigned i = 0; i < n; ++i) {
			struct mbuf *mb =
				mbuf_alloc(RTP_HEADER_SIZE + PLAY_PACKET_MAX);
			if (!mb)
				break;
			pc->workers.emplace_back();
			auto &w = pc->workers.back();
			w.mb = mb;
			struct pacer *raw = pc.get();
			if (!cxx::start_thread(w.thr, [raw, mb] {
				    play_thread(raw, mb);
			    }))
				break;
		}
		if (pc->workers.empty() || !pc->workers[0].thr.joinable())
			return nullptr;
		pacing = std::move(pc);
	} catch (...) {
		return nullptr;
	}
	return pacing.get();
}

/* Hand a play to the pacing threads; 0 or an error. */
static int pacer_join(struct play_action *p)
{
	struct pacer *pc = pacer_get();
	if (!pc)
		return EAGAIN;
	std::scoped_lock lk(pc->lock);
	try {
		/* Room for this play and those being sent, which go back on
		 * the heap without allocating. */
		pc->due.reserve_more(pc->sending + 1);
	} catch (...) {
		return ENOMEM;
	}
	p->thr = pc;
	pc->due.push(p, p->next);
	pacer_watch(pc);
	return 0;
}

/* Take a play from the pacing threads; if one of them is sending its
 * packet right now, wait for it. None touches the play afterwards. */
static void pacer_leave(struct play_action *p)
{
	struct pacer *pc = p->thr;
	if (!pc || pc != pacing.get())
		return; /* never paced, or the threads have been stopped */
	std::unique_lock lk(pc->lock);
	p->gone = true;
	pc->due.remove(p);
	pc->idle.wait(lk, [p] { return !p->sending; });
}

static void play_destructor(void *arg) noexcept
{
	auto *p = static_cast<struct play_action *>(arg);
	pacer_leave(p);
	/* A paced play released before its end still asks for the next
	 * action, unless it was forced (a new play, a gather, a modification)
	 * or the call ends. */
	bool live = !p->end.exchange(true);
	if (live && p->thr && !p->forceend && !p->call->destroy)
		play_request(p->call);
	if (p->fd >= 0)
		close(p->fd);
	mem_deref(p->buf);
	mem_deref(p->file);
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
	/* A replaced play asks for nothing: only the end of the new one
	 * requests the next action. */
	if (c->play)
		c->play->forceend = true;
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

static bool play_start(struct call *c)
{
	struct play_action *p = c->play;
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
	bool rec_trimmed; /* older audio was dropped from rec (logged once) */
	bool rec_full;	  /* the answer filled rec, later audio dropped */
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
	const std::string_view in = id ? id : "";
	std::string s;
	if (in.empty() || in == "." || in == "..")
		s.push_back('_');
	for (char ch : in) {
		const bool bad = ch == '/' || ch == '\\' ||
				 static_cast<unsigned char>(ch) < 0x20;
		s.push_back(bad ? '_' : ch);
	}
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
	if (err) {
		DEBUG_WARNING("%s: gather report failed (%m)\n", g->call_id,
			      err);
		/* A modification waits for this report's answer to ask. */
		if (c && c->modify)
			get_action(c->call_id);
	}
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

/*
 * Make room for n more bytes in the gather's audio within GATHER_REC_MAX;
 * false when they must be dropped. Before speech only the pre-roll is of
 * use, during speech only the answer, so older audio goes first; an answer
 * that alone fills the buffer keeps its beginning.
 */
static bool gather_rec_room(struct gather_action *g, size_t n)
{
	struct mbuf *rec = g->rec;
	if (rec->end + n <= GATHER_REC_MAX)
		return true;
	size_t from = g->start_rec_pos;
	if (g->speech_result == 0)
		from = rec->end > GATHER_PREROLL ? rec->end - GATHER_PREROLL
						 : 0;
	from = std::min(from, rec->end);
	if (from) {
		std::memmove(rec->buf, rec->buf + from, rec->end - from);
		rec->end -= from;
		rec->pos = 0;
		g->start_rec_pos -= std::min(g->start_rec_pos, from);
		if (!g->rec_trimmed)
			DEBUG_INFO("%s: gather keeps the latest %u s of "
				   "audio\n",
				   g->call_id, GATHER_REC_MAX / 16000);
		g->rec_trimmed = true;
	}
	if (rec->end + n <= GATHER_REC_MAX)
		return true;
	if (!g->rec_full)
		DEBUG_NOTICE("%s: spoken answer longer than %u s, the rest "
			     "is dropped\n",
			     g->call_id, GATHER_REC_MAX / 16000);
	g->rec_full = true;
	return false;
}

static void gather_record_h(struct call *c, struct mbuf *pcm, bool outbound,
			    void *arg)
{
	(void)c;
	auto *g = static_cast<struct gather_action *>(arg);
	if (outbound || !g || !g->rec)
		return;
	struct mbuf *rec = g->rec;
	const size_t n = mbuf_get_left(pcm);
	if (!gather_rec_room(g, n))
		return;
	/* Grown by doubling as mbuf does, but never past the limit. */
	if (rec->end + n > rec->size &&
	    mbuf_resize(rec, std::min<size_t>(
				     GATHER_REC_MAX,
				     std::max(rec->size * 2, rec->end + n))))
		return;
	std::memcpy(rec->buf + rec->end, mbuf_buf(pcm), n);
	rec->end += n;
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
		c->rec_a = g;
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
	/* Every call is gone, so the pacing threads are idle; joined before
	 * the queue they post to goes. */
	pacing.reset();
	playq = static_cast<struct mqueue *>(mem_deref(playq));
}
