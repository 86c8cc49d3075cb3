/*
 * Script runner: every decision the switch does not take itself is asked of
 * an operator's Lua script. lua_get runs one on the calling thread;
 * lua_request runs one on a script thread and delivers the answer on the
 * main loop through apiq.
 *
 * This file makes the record of each run, runs it and waits for the runs
 * at shutdown. Script threads come from a pool that grows whenever every
 * thread is busy (luacall_pool.cpp), so a slow script never holds up
 * another, and idle threads leave after a minute; answers go back to the
 * loop that asked through its answer queue (luacall_answer.cpp). Each run
 * still gets a fresh Lua state with the standard libraries
 * (luacall_state.cpp makes it) and the switch's functions
 * (luacall_fn.cpp), and scripts stay compiled (luacall_cache.cpp) until
 * the change notices for lua/ (luacall_watch.cpp) say otherwise.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "cxx/json.h"
#include "script/luacall.h"
#include "script/luacall_internal.h"
#include "script/luacall_state.h"
#include "core/metrics.h"
#include "script/memstore.h"
#include "script/redis.h"

using steady = std::chrono::steady_clock;

static std::mutex luacalls_lock;
static struct list luacalls; /* lua_call; no refs */
/* Queues of loops that ended while a run that answers into one was still
 * going: kept for that run, reachable, until the process ends. Under
 * luacalls_lock. */
static struct answer_queue *parked_queues;

/*
 * How long past its own time limit a stopping switch waits for a run.
 * The limit ends any script that runs Lua code; a run still going after
 * this is held in a C call the limit cannot interrupt (a child process,
 * a read that never returns) and is given up.
 */
static constexpr std::chrono::milliseconds STOP_GRACE{5000};

/*
 * A finished request may be released by its loop the moment its `end` is
 * seen, so the script thread must not touch the record after setting it:
 * `end` is set and waiters are woken under one lock and condition of the
 * module, never through the record itself.
 */
static std::mutex end_lock;
static std::condition_variable end_cv;

/* Scripts whose request carries a client's credential: a failure's
 * warning gives its length instead of its text. Other requests are shown,
 * as the operator needs them to mend a script. */
static bool request_secret(const char *file)
{
	return file && !std::strcmp(file, "lua/websocket/authorize.lua");
}

/*
 * Run file with the request in the global `global`. On success the results
 * are on the stack and their count is returned; -1 after the warning.
 */
static int run_script(lua_State *L, steady::time_point *deadline,
		      const char *file, const char *global, const char *data)
{
	if (script_run *r = luacall_run(L))
		r->deadline = *deadline;
	lua_sethook(L, luacall_deadline_hook, LUA_MASKCOUNT, 10000);

	lua_pushstring(L, data ? data : "");
	lua_setglobal(L, global);

	const steady::time_point start = steady::now();
	int err = script_load(L, file);
	if (err == LUA_OK)
		err = lua_pcallk(L, 0, LUA_MULTRET, 0, 0, nullptr);
	const steady::time_point end = steady::now();
	metrics_script_run(
		std::chrono::duration_cast<std::chrono::microseconds>(end -
								      start)
			.count(),
		err != LUA_OK, err != LUA_OK && end >= *deadline);
	if (err != LUA_OK) {
		if (request_secret(file))
			DEBUG_WARNING("Error in lua call file : %s  data : %zu "
				      "bytes |  error : %s \n",
				      file, data ? std::strlen(data) : size_t{0},
				      lua_tostring(L, -1));
		else
			DEBUG_WARNING("Error in lua call file : %s  data : %s |  "
				      "error : %s \n",
				      file, data, lua_tostring(L, -1));
		return -1;
	}
	return lua_gettop(L);
}

/* The text of a value, as a mem string; none for values without text. */
static char *value_text(lua_State *L, int idx)
{
	size_t len = 0;
	const char *s = lua_tolstring(L, idx, &len);
	if (!s)
		return nullptr;
	char *out = static_cast<char *>(mem_alloc(len + 1, nullptr));
	if (!out)
		return nullptr;
	memcpy(out, s, len);
	out[len] = '\0';
	return out;
}

static steady::time_point deadline_from_now()
{
	return steady::now() + std::chrono::milliseconds(script_timeout_ms);
}

int lua_get(char **textp, const char *path, const char *fmt, ...)
{
	char *data = nullptr;
	va_list ap;
	va_start(ap, fmt);
	int err = re_vsdprintf(&data, fmt, ap);
	va_end(ap);
	if (err)
		return -1;

	char file[512];
	std::snprintf(file, sizeof(file), "lua%s.lua", path ? path : "");

	int result = 1;
	char *answer = nullptr;
	void *redis = nullptr;
	redis_connect(&redis);
	lua_State *L = luacall_state_new();
	if (!L) {
		DEBUG_WARNING("no memory for a script state (%s)\n", file);
	} else {
		auto deadline = deadline_from_now();
		int n = run_script(L, &deadline, file, "querystr", data);
		if (n == 1) {
			answer = value_text(L, 1);
			result = 0;
		} else if (n == 0) {
			DEBUG_WARNING("%s returned nothing\n", file);
		} else if (n > 1) {
			DEBUG_WARNING("%s returned %d values, not one\n", file,
				      n);
		}
		luacall_state_close(L);
	}
	redis_disconnect(redis);
	mem_deref(data);

	if (result == 0 && textp)
		*textp = answer;
	else
		mem_deref(answer);
	return result;
}

/* The script thread is done with lc: from here on its loop may free it. */
static void call_end(struct lua_call *lc) noexcept
{
	std::scoped_lock lk(end_lock);
	lc->end.store(true, std::memory_order_release);
	end_cv.notify_all();
}

/* Body of a script run for lua_request or a GET, on a pool thread. */
void lua_handle(struct lua_call *lc) noexcept
{
	lc->give_up.store(
		(deadline_from_now() + STOP_GRACE).time_since_epoch().count(),
		std::memory_order_relaxed);
	lc->started.store(true, std::memory_order_relaxed);
	void *redis = nullptr;
	redis_connect(&redis);

	const bool get = lc->kind == RUN_GET;
	char *text = nullptr;
	int id = get ? 1 : 0;
	lua_State *L = luacall_state_new();
	if (!L) {
		DEBUG_WARNING("no memory for a script state (%s)\n",
			      lc->lua_file);
	} else {
		auto deadline = deadline_from_now();
		int n = run_script(L, &deadline, lc->lua_file,
				   get ? "querystr" : "jsonstr", lc->data);
		if (n == 1) {
			text = value_text(L, 1);
			id = 0;
		} else if (n == 2 && !get) {
			int isnum = 0;
			lua_Integer v = lua_tointegerx(L, 1, &isnum);
			id = isnum ? static_cast<int>(v) : 0;
			text = value_text(L, 2);
		}
	}

	auto *r = static_cast<struct lua_resp *>(
		mem_zalloc(sizeof(struct lua_resp), luaresp_destructor));
	if (r) {
		r->resp_h = lc->resp_h;
		r->text_h = lc->text_h;
		if (r->text_h) {
			r->resp = text;
		} else {
			r->err = luacall_answer_decode(&r->dict, text);
			mem_deref(text);
		}
		r->arg = lc->arg;
		r->aref = lc->aref; /* takes over the answer's reference */
		answer_push(lc->aq, r, id);
	} else {
		mem_deref(text);
		DEBUG_WARNING("answer of %s lost: out of memory\n",
			      lc->lua_file);
	}

	if (L)
		luacall_state_close(L);
	redis_disconnect(redis);
	call_end(lc);
}

static void internal_resp_handler(int err, const struct odict *dict, void *arg)
{
	(void)err;
	(void)dict;
	(void)arg;
}

static void luacall_destructor(void *arg) noexcept
{
	auto *lc = static_cast<struct lua_call *>(arg);
	{
		std::unique_lock lk(end_lock);
		end_cv.wait(lk, [lc] {
			return lc->end.load(std::memory_order_acquire);
		});
	}
	list_unlink(&lc->rle);
	mem_deref(lc->data);
	mem_deref(lc->lua_file);
	if (lc->aref)
		mem_deref(lc->arg);
	{
		std::scoped_lock lk(luacalls_lock);
		list_unlink(&lc->le);
	}
	std::destroy_at(lc); /* lua.h defines lua_call() as a macro */
}

/*
 * Each loop that makes requests reaps its own, once a second, with one
 * timer: a timer per request would make every request pay for walking the
 * loop's sorted timer list past all the longer timers of calls and
 * transactions.
 */
struct reaper {
	struct tmr tmr;
	struct list recs; /* lua_call of this loop; no refs */
};
static thread_local struct reaper loop_reaper;

static void luac_timer_call(void *arg) noexcept
{
	auto *r = static_cast<struct reaper *>(arg);
	struct le *le = r->recs.head;
	while (le) {
		auto *lc = static_cast<struct lua_call *>(le->data);
		le = le->next;
		if (lc->end.load(std::memory_order_acquire))
			mem_deref(lc);
	}
	if (r->recs.head)
		tmr_start(&r->tmr, 1000, luac_timer_call, r);
}

/* Make the record of a run and hand it to the pool; data is taken over. */
static int request_start(enum run_kind kind, const char *path,
			 lua_resp_handler *resph, lua_text_handler *texth,
			 void *arg, bool aref, char *data,
			 struct answer_queue *aq)
{
	void *mem = mem_zalloc(sizeof(struct lua_call), luacall_destructor);
	if (!mem) {
		mem_deref(data);
		return ENOMEM;
	}
	auto *lc = new (mem) lua_call{};
	lc->end.store(true); /* nothing to wait for until the job is queued */
	lc->data = data;
	lc->kind = kind;
	lc->aq = aq;
	lc->resp_h = resph ? resph : internal_resp_handler;
	lc->text_h = texth;
	lc->arg = arg;
	lc->aref = aref && arg;
	int err = re_sdprintf(&lc->lua_file, "lua%s.lua", path ? path : "");
	if (err) {
		mem_deref(lc);
		return err;
	}
	if (lc->aref) {
		mem_ref(arg); /* the record's */
		mem_ref(arg); /* the answer's */
	}
	{
		std::scoped_lock lk(luacalls_lock);
		list_append(&luacalls, &lc->le, lc);
	}

	lc->end.store(false);
	if (!pool_submit(lc)) {
		/* No script thread: answer at once with no text, so that no
		 * caller waits for ever. */
		DEBUG_WARNING("no script thread for %s\n", lc->lua_file);
		auto *r = static_cast<struct lua_resp *>(mem_zalloc(
			sizeof(struct lua_resp), luaresp_destructor));
		if (r) {
			r->resp_h = lc->resp_h;
			r->text_h = lc->text_h;
			r->err = EINVAL; /* no answer text */
			r->arg = lc->arg;
			r->aref = lc->aref;
			answer_push(aq, r, kind == RUN_GET ? 1 : 0);
		} else if (lc->aref) {
			mem_deref(arg);
		}
		lc->end.store(true, std::memory_order_release);
	}
	list_append(&loop_reaper.recs, &lc->rle, lc);
	if (!tmr_isrunning(&loop_reaper.tmr))
		tmr_start(&loop_reaper.tmr, 1000, luac_timer_call,
			  &loop_reaper);
	return 0;
}

int lua_request(const char *path, lua_resp_handler *resph, void *arg,
		bool aref, const char *fmt, ...)
{
	char *data = nullptr;
	va_list ap;
	va_start(ap, fmt);
	int err = re_vsdprintf(&data, fmt, ap);
	va_end(ap);
	if (err)
		return err;
	return request_start(RUN_ASYNC, path, resph, nullptr, arg, aref, data,
			     &apiq);
}

/* A run whose outcome comes back as text to the calling loop. */
static int text_request(enum run_kind kind, bool aref, const char *path,
			lua_text_handler *texth, void *arg, const char *fmt,
			va_list ap)
{
	if (!texth)
		return EINVAL;
	int err = loop_queue_open();
	if (err)
		return err;
	char *data = nullptr;
	err = re_vsdprintf(&data, fmt, ap);
	if (err)
		return err;
	return request_start(kind, path, nullptr, texth, arg, aref, data,
			     loopq);
}

int lua_get_request(const char *path, lua_text_handler *texth, void *arg,
		    const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int err = text_request(RUN_GET, false, path, texth, arg, fmt, ap);
	va_end(ap);
	return err;
}

int lua_client_request(const char *path, lua_text_handler *doneh, void *arg,
		       const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int err = text_request(RUN_CLIENT, true, path, doneh, arg, fmt, ap);
	va_end(ap);
	return err;
}

void luacall_init(void)
{
	list_init(&luacalls);
	int err = queue_open(&apiq);
	if (err)
		DEBUG_WARNING("script answer queue: %m\n", err);
}

int luacall_configure(const struct odict *conf)
{
	long long s = cxx::odict_int(conf, "script_timeout", 30);
	if (s < 1)
		s = 1;
	if (s > 86400)
		s = 86400;
	script_timeout_ms = static_cast<unsigned>(s * 1000);

	long long mb = std::clamp(
		cxx::odict_int(conf, "script_memory_max", 64), 1LL, 65536LL);
	long long async = std::clamp(
		cxx::odict_int(conf, "script_threads", 64), 1LL, 4096LL);
	long long get = std::clamp(
		cxx::odict_int(conf, "script_get_threads", 8), 1LL, 4096LL);
	luacall_set_limits(static_cast<size_t>(mb) << 20,
			   static_cast<size_t>(async),
			   static_cast<size_t>(get));
	luacall_set_client_threads(static_cast<size_t>(
		std::clamp(cxx::odict_int(conf, "script_websocket_threads", 4),
			   1LL, 4096LL)));
	/* What scripts may put in their shared store, and where it is. */
	memstore_configure(conf);
	redis_configure(conf);
	return luacall_preload_set(cxx::odict_str(conf, "script_preload"));
}

void luacall_set_timeout_ms(unsigned ms)
{
	script_timeout_ms = ms ? ms : 1;
}

/*
 * Wait until every run of recs (records linked by le or rle; the list is
 * read under recs_lock when one is given) has ended or has been given up:
 * a started run STOP_GRACE past its time limit, one still waiting for a
 * thread once the first wait for it has lasted the limit and STOP_GRACE
 * (a later wait, of another loop, does not start again). True when all
 * have ended.
 */
static bool runs_wait(const struct list *recs, std::mutex *recs_lock)
{
	const steady::rep queued =
		(deadline_from_now() + STOP_GRACE).time_since_epoch().count();
	std::unique_lock lk(end_lock);
	for (;;) {
		const steady::time_point now = steady::now();
		steady::time_point next = steady::time_point::max();
		bool running = false;
		{
			std::unique_lock<std::mutex> rl;
			if (recs_lock)
				rl = std::unique_lock(*recs_lock);
			for (struct le *le = recs->head; le; le = le->next) {
				auto *lc = static_cast<struct lua_call *>(
					le->data);
				if (lc->end.load(std::memory_order_acquire))
					continue;
				running = true;
				steady::rep t = 0;
				if (lc->give_up.compare_exchange_strong(
					    t, queued,
					    std::memory_order_relaxed))
					t = queued;
				const steady::time_point g{
					steady::duration(t)};
				if (g > now)
					next = std::min(next, g);
			}
		}
		if (!running)
			return true;
		if (next == steady::time_point::max())
			return false;
		end_cv.wait_until(lk, next);
	}
}

/* Release the requests made on the calling thread's loop: its reaper's
 * timer lives there, and the loop's timer list dies with it. A run given
 * up is left to luacall_stop, which names it, and its record and answer
 * queue stay as it may still use them. */
void luacall_close_loop(void)
{
	tmr_cancel(&loop_reaper.tmr);
	(void)runs_wait(&loop_reaper.recs, nullptr);
	bool left = false;
	struct le *le = loop_reaper.recs.head;
	while (le) {
		auto *lc = static_cast<struct lua_call *>(le->data);
		le = le->next;
		if (lc->end.load(std::memory_order_acquire)) {
			mem_deref(lc);
		} else {
			list_unlink(&lc->rle);
			left = true;
		}
	}
	if (!loopq)
		return;
	if (left) {
		std::scoped_lock lk(luacalls_lock);
		loopq->parked = parked_queues;
		parked_queues = loopq;
	} else {
		queue_close(loopq);
		delete loopq;
	}
	loopq = nullptr;
}

unsigned luacall_stop(void)
{
	luacall_hold(false); /* requests queued before any thread ran */
	if (runs_wait(&luacalls, &luacalls_lock))
		return 0;
	unsigned n = 0;
	std::scoped_lock lk(luacalls_lock);
	for (struct le *le = luacalls.head; le; le = le->next) {
		auto *lc = static_cast<struct lua_call *>(le->data);
		if (lc->end.load(std::memory_order_acquire))
			continue;
		DEBUG_WARNING("script %s still %s at shutdown: abandoned\n",
			      lc->lua_file,
			      lc->started.load(std::memory_order_relaxed)
				      ? "running"
				      : "waiting for a thread");
		++n;
	}
	return n;
}

unsigned luacall_destroy(void)
{
	unsigned n = luacall_stop();
	if (n)
		return n; /* what those runs use stays */
	luacall_close_loop();
	for (;;) {
		struct lua_call *lc = nullptr;
		{
			std::scoped_lock lk(luacalls_lock);
			if (luacalls.head)
				lc = static_cast<struct lua_call *>(
					luacalls.head->data);
		}
		if (!lc)
			break;
		mem_deref(lc);
	}
	pool_stop();
	watch_end();
	luacall_state_release();

	/* Answers still in the queue: releasing it would drop them unread. */
	queue_close(&apiq);
	DEBUG_INFO("luacalls destroyed \n");
	return 0;
}
