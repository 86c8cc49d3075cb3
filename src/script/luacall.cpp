/*
 * Script runner: every decision the switch does not take itself is asked of
 * an operator's Lua script. lua_get runs one on the calling thread;
 * lua_request runs one on a script thread and delivers the answer on the
 * main loop through apiq.
 *
 * Script threads come from a pool that grows whenever every thread is busy,
 * so a slow script never holds up another, and idle threads leave after a
 * minute. Each run still gets a fresh Lua state with the standard libraries
 * (luacall_state.cpp makes it), and scripts stay compiled until the change
 * notices for lua/ (luacall_watch.cpp) say otherwise.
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
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <time.h>

#include "cxx/json.h"
#include "cxx/thread.h"
#include "call/call.h"
#include "script/curl_cli.h"
#include "script/fastagi.h"
#include "script/luacall.h"
#include "script/luacall_state.h"
#include "script/luacall_watch.h"
#include "core/metrics.h"
#include "script/memstore.h"
#include "script/redis.h"
#include "websocket/websock.h"

using steady = std::chrono::steady_clock;

/*
 * Kinds of script runs, each with its own share of the script threads, so
 * that a flood of one kind never keeps the others waiting: asynchronous
 * requests of the switch, the control API's GET scripts, and the messages
 * of WebSocket script clients.
 */
enum run_kind { RUN_ASYNC = 0, RUN_GET, RUN_CLIENT, RUN_KINDS };

struct answer_queue;

/* One asynchronous request; lives on the requesting thread's loop. */
struct lua_call {
	char *lua_file; /* owned mem string */
	char *data;	/* owned mem string: the request text */
	std::atomic<bool>
		end; /* set under end_lock as the thread's last act */
	lua_resp_handler *resp_h;
	lua_text_handler *text_h; /* RUN_GET, RUN_CLIENT: not resp_h */
	struct answer_queue *aq;  /* no ref: where the answer goes */
	void *arg;		  /* one ref when aref */
	bool aref;
	enum run_kind kind;
	/* Steady clock count at which a stopping switch gives the run up;
	 * 0 until it starts or a stopping loop first waits for it. */
	std::atomic<steady::rep> give_up;
	std::atomic<bool> started; /* its thread has taken it */
	struct le le;  /* in luacalls */
	struct le rle; /* in the requesting loop's reaper */
};

/* One answer on its way to the requesting loop. */
struct lua_resp {
	char *resp; /* owned mem string, or none: a GET script's answer */
	/* A lua_request answer, decoded on the script thread: the main
	 * loop, which every request passes through, only hands it over. */
	struct odict *dict; /* owned, or none */
	int err;	    /* of the decoding */
	lua_resp_handler *resp_h;
	lua_text_handler *text_h; /* set for a GET script's answer */
	void *arg;		  /* one ref when aref */
	bool aref;
	int id;	      /* first of two results, or 0; a GET's result */
	struct le le; /* in its queue's answers until handled */
};

/*
 * Answers wait in a list; only the one that finds the list empty sends a
 * wake-up through the loop's mqueue, and the loop then takes every answer
 * that has come in by then. The main loop has one for lua_request; each
 * loop that runs GET scripts has one of its own.
 */
struct answer_queue {
	struct mqueue *mq = nullptr; /* owned; the owning loop consumes */
	std::mutex lock;
	struct list answers = LIST_INIT; /* lua_resp; no refs */
	bool woken = false;		 /* a wake-up is in the queue */
	struct answer_queue *parked = nullptr; /* next in parked_queues */
};

static struct answer_queue apiq;		/* main loop */
static thread_local struct answer_queue *loopq; /* owned; GET answers */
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

static std::atomic<bool> watch_allowed{true}; /* not while held */

/* ---- script pool ------------------------------------------------------ */

static void lua_handle(struct lua_call *lc) noexcept;
static void watch_ensure(void);
static void answer_push(struct answer_queue *q, struct lua_resp *r,
			int id) noexcept;

/*
 * An idle thread waits on a slot of its own. A new request goes straight to
 * the thread that became idle last (its arena and compiled scripts are the
 * warmest), and is signalled after the lock is let go, so the woken thread
 * never wakes only to wait for the lock.
 *
 * Each kind may run at most its cap of scripts at once; beyond it,
 * requests wait in order in their kind's queue, and a run that ends lets
 * the next of its kind in. Admitted requests that find no idle thread
 * queue up for a new thread or the first one to finish. The threads
 * therefore never outnumber the caps together.
 *
 * Wake-ups cost more than most scripts (two context switches and a futex
 * round trip each), so one is never sent while another woken thread has
 * not yet started: requests made meanwhile queue, and that thread, once
 * running, wakes the next idle one for them before it runs its own. On
 * several cores the queue thus still spreads at once, one hop per request,
 * and a slow script holds up none of them; on a single core, where the
 * threads take turns anyway, one wake-up carries many requests.
 */
struct pool_slot {
	std::condition_variable cv;
	struct lua_call *job = nullptr; /* handed over while idle */
	std::atomic<int> signalling{0}; /* a submitter is still at cv */
};

static struct {
	std::mutex mtx;
	std::condition_variable gone;
	std::deque<struct lua_call *> jobs; /* admitted, for any thread */
	std::deque<struct lua_call *> waiting[RUN_KINDS]; /* over the cap */
	size_t running[RUN_KINDS] = {}; /* admitted and not yet finished */
	size_t cap[RUN_KINDS] = {64, 8, 4};
	std::vector<pool_slot *> idle; /* most recently idle last */
	size_t waking = 0; /* handed a job and signalled, not yet running */
	size_t threads = 0;
	bool stop = false;
	bool held = false; /* no threads yet: the process may still fork */
} pool;

/* A run of kind ended: the next waiting request of that kind is admitted.
 * Under pool.mtx; the admitted request is left at the front of jobs. */
static void pool_finish(enum run_kind kind)
{
	--pool.running[kind];
	while (pool.running[kind] < pool.cap[kind] &&
	       !pool.waiting[kind].empty()) {
		struct lua_call *next = pool.waiting[kind].front();
		pool.waiting[kind].pop_front();
		++pool.running[kind];
		pool.jobs.push_front(next); /* cannot throw: one was popped */
	}
}

static bool pool_spawn(bool counted) noexcept;
static size_t pool_cap_total();

/* Hand the first queued request to the idle thread that became idle last,
 * or to a new thread when none is idle, unless a thread woken or started
 * before has not yet begun. Under pool.mtx, which is let go meanwhile. */
static void pool_wake_one(std::unique_lock<std::mutex> &lk)
{
	if (pool.held || pool.waking || pool.jobs.empty())
		return;
	if (pool.idle.empty()) {
		if (pool.threads >= pool_cap_total())
			return;
		++pool.threads;
		++pool.waking;
		lk.unlock();
		bool ok = pool_spawn(true);
		lk.lock();
		if (!ok) {
			--pool.threads;
			--pool.waking;
		}
		return;
	}
	pool_slot *slot = pool.idle.back();
	pool.idle.pop_back();
	slot->job = pool.jobs.front();
	pool.jobs.pop_front();
	++pool.waking;
	slot->signalling.fetch_add(1, std::memory_order_relaxed);
	lk.unlock();
	slot->cv.notify_one();
	slot->signalling.fetch_sub(1, std::memory_order_release);
	lk.lock();
}

/* counted: started by pool_wake_one, which counts it as waking. */
static void pool_thread(bool counted) noexcept
{
	pool_slot slot;
	std::unique_lock lk(pool.mtx);
	if (counted)
		--pool.waking;
	for (;;) {
		struct lua_call *lc = nullptr;
		if (!pool.jobs.empty()) {
			lc = pool.jobs.front();
			pool.jobs.pop_front();
		} else if (pool.stop) {
			break;
		} else {
			try {
				pool.idle.push_back(&slot);
			} catch (...) {
				/* Queued requests find another thread. */
				break;
			}
			slot.cv.wait_for(lk, std::chrono::seconds(60), [&] {
				return slot.job || pool.stop;
			});
			lc = std::exchange(slot.job, nullptr);
			if (lc)
				--pool.waking;
			if (!lc) {
				std::erase(pool.idle, &slot);
				/* Idle for a minute, or stopping. */
				if (pool.jobs.empty())
					break;
				continue;
			}
		}
		const enum run_kind kind = lc->kind;
		pool_wake_one(lk); /* for requests queued meanwhile */
		lk.unlock();
		lua_handle(lc); /* lc may be gone from here on */
		lk.lock();
		pool_finish(kind);
	}
	/* The preload's files and modules end with the thread's base. */
	lk.unlock();
	luacall_state_release();
	lk.lock();
	--pool.threads;
	pool.gone.notify_all();
	lk.unlock();
	while (slot.signalling.load(std::memory_order_acquire))
		std::this_thread::yield();
}

static bool pool_spawn(bool counted) noexcept
{
	std::thread t;
	if (!cxx::start_thread(t, [counted] { pool_thread(counted); }))
		return false;
	t.detach();
	return true;
}

static size_t pool_cap_total()
{
	size_t n = 0;
	for (size_t c : pool.cap)
		n += c;
	return n;
}

/*
 * While the main loop hands out a batch (the requests of several messages
 * read at once, several answers), its requests only queue, and the batch's
 * end wakes one thread for all of them, which passes them on as above:
 * one wake-up and one hand-over of the processor for a batch instead of
 * one for each request.
 */
static thread_local int defer_depth;

void luacall_defer(bool on)
{
	if (on) {
		++defer_depth;
		return;
	}
	if (defer_depth == 0 || --defer_depth > 0)
		return;
	std::unique_lock lk(pool.mtx);
	pool_wake_one(lk);
}

/* Queue a request; false when it can never run (no thread to be had). */
static bool pool_submit(struct lua_call *lc) noexcept
{
	std::unique_lock lk(pool.mtx);
	const enum run_kind kind = lc->kind;
	if (pool.running[kind] >= pool.cap[kind]) {
		try {
			pool.waiting[kind].push_back(lc);
		} catch (...) {
			return false;
		}
		return true;
	}
	++pool.running[kind];
	if (!pool.held && !pool.waking && !pool.idle.empty() && !defer_depth) {
		pool_slot *slot = pool.idle.back();
		pool.idle.pop_back();
		slot->job = lc;
		++pool.waking;
		slot->signalling.fetch_add(1, std::memory_order_relaxed);
		lk.unlock();
		slot->cv.notify_one();
		slot->signalling.fetch_sub(1, std::memory_order_release);
		return true;
	}
	try {
		pool.jobs.push_back(lc);
	} catch (...) {
		--pool.running[kind];
		return false;
	}
	/* A thread that is starting or busy takes it otherwise; a woken one
	 * passes it on to the next idle thread. */
	if (pool.held || pool.waking || defer_depth ||
	    pool.threads >= pool_cap_total())
		return true;
	++pool.threads;
	lk.unlock();
	if (pool_spawn(false))
		return true;
	lk.lock();
	--pool.threads;
	if (pool.threads)
		return true; /* a running thread takes it when it is done */
	for (auto it = pool.jobs.begin(); it != pool.jobs.end(); ++it) {
		if (*it == lc) {
			pool.jobs.erase(it);
			--pool.running[kind];
			return false;
		}
	}
	return true; /* another thread has taken it meanwhile */
}

/* While held, requests queue up without threads; releasing starts them. */
void luacall_hold(bool hold)
{
	watch_allowed = !hold;
	if (!hold)
		watch_ensure();
	std::unique_lock lk(pool.mtx);
	pool.held = hold;
	if (hold)
		return;
	size_t want = pool.jobs.size() > pool.idle.size()
			      ? pool.jobs.size() - pool.idle.size()
			      : 0;
	const size_t room = pool_cap_total() > pool.threads
				    ? pool_cap_total() - pool.threads
				    : 0;
	if (want > room)
		want = room;
	pool.threads += want;
	lk.unlock();
	size_t failed = 0;
	for (size_t i = 0; i < want; ++i)
		if (!pool_spawn(false))
			++failed;
	lk.lock();
	if (failed) {
		pool.threads -= failed;
		DEBUG_WARNING("%zu script threads could not be started\n",
			      failed);
	}
	/* Idle threads take queued requests too. */
	for (pool_slot *slot : pool.idle)
		slot->cv.notify_one();
}

static void pool_stop() noexcept
{
	std::unique_lock lk(pool.mtx);
	pool.stop = true;
	for (pool_slot *slot : pool.idle)
		slot->cv.notify_one();
	pool.gone.wait(lk, [] { return pool.threads == 0; });
	pool.stop = false;
}

/*
 * Compiled scripts, per thread: reading and compiling the file took about
 * half of a trivial run. While the script tree is watched, a compiled file
 * is good as long as the tree's change generation it was compiled under is
 * the current one and no change notice is queued (a poll of one
 * descriptor): a run then touches no file at all, and any change in
 * the tree (an edit, a file renamed over another, a new directory) makes
 * every thread compile again. A file the notices do not cover (outside the
 * tree through a link, or while the tree is not watched) is compiled again
 * whenever its status changes (inode, size, modification or change time);
 * one whose change time is less than two seconds old is not kept at all,
 * so that a quick edit within the file system's timestamp granularity is
 * never missed (the change time moves with every write and cannot be set
 * back).
 */
struct compiled_script {
	uint64_t gen; /* tree generation it is good for; 0: check status */
	dev_t dev;
	ino_t ino;
	off_t size;
	struct timespec mtime;
	struct timespec ctime;
	std::string code;
};

static constexpr size_t SCRIPT_CACHE_MAX = 256;
/* Looked up by the file name as given, without making a string of it. */
struct script_name_hash {
	using is_transparent = void;
	size_t operator()(std::string_view name) const noexcept
	{
		return std::hash<std::string_view>{}(name);
	}
};

static thread_local std::unordered_map<std::string, compiled_script,
				       script_name_hash, std::equal_to<>>
	script_cache;

static bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static bool same_status(const compiled_script &c, const struct stat &st)
{
	return c.dev == st.st_dev && c.ino == st.st_ino &&
	       c.size == st.st_size && same_time(c.mtime, st.st_mtim) &&
	       same_time(c.ctime, st.st_ctim);
}

/* Watching starts with the first compiled script once threads may run
 * (not before the process forks); until then files are checked. */
static std::mutex watch_lock;
static bool watch_tried;

static void watch_changed(const char *path, uint32_t mask, void *arg)
{
	(void)arg;
	luacall_preload_changed(path, mask);
}

static void watch_ensure(void)
{
	if (!watch_allowed.load(std::memory_order_relaxed))
		return;
	std::scoped_lock lk(watch_lock);
	if (watch_tried)
		return;
	watch_tried = true;
	int err = luacall_watch_start("lua", watch_changed, nullptr);
	if (err)
		DEBUG_WARNING("script changes are not watched (%m): scripts "
			      "are checked on every run\n",
			      err);
}

static void watch_end(void)
{
	std::scoped_lock lk(watch_lock);
	luacall_watch_stop();
	watch_tried = false;
}

static int load_cached(lua_State *L, const char *file,
		       const compiled_script &c)
{
	char name[520];
	std::snprintf(name, sizeof(name), "@%s", file);
	return luaL_loadbufferx(L, c.code.data(), c.code.size(), name, "b");
}

/* Load file as luaL_loadfilex does (any chunk mode), from the cache when
 * the file has not changed since it was compiled. */
static int script_load(lua_State *L, const char *file)
{
	const uint64_t gen = luacall_watch_gen();
	struct stat st;
	bool have_st = false;
	try {
		auto it = script_cache.find(std::string_view(file));
		if (it != script_cache.end()) {
			const compiled_script &c = it->second;
			if (c.gen && c.gen == gen && !luacall_watch_pending()) {
				if (luacall_state_kept(L, file, gen))
					return LUA_OK;
				luacall_state_keep(file, c.code, gen);
				return load_cached(L, file, c);
			}
			if (!c.gen && stat(file, &st) == 0) {
				have_st = true;
				if (same_status(c, st))
					return load_cached(L, file, c);
			}
			script_cache.erase(it);
		}
	} catch (...) {
	}

	/* Compiling: the generation was taken before the file is read, so a
	 * change meanwhile is not missed. */
	watch_ensure();
	const uint64_t now_gen = luacall_watch_gen();
	const bool watched = now_gen && !luacall_watch_pending() &&
			     luacall_watch_covers(file);
	if (!watched && !have_st && stat(file, &st) != 0)
		return luaL_loadfilex(L, file, nullptr);
	int err = luaL_loadfilex(L, file, nullptr);
	if (err != LUA_OK)
		return err;
	compiled_script c{};
	if (watched) {
		c.gen = now_gen;
	} else {
		struct timespec now;
		if (clock_gettime(CLOCK_REALTIME, &now) != 0 ||
		    st.st_ctim.tv_sec + 2 > now.tv_sec)
			return err;
		c = {0,		 st.st_dev,  st.st_ino, st.st_size,
		     st.st_mtim, st.st_ctim, {}};
	}
	try {
		if (lua_dump(L, luacall_dump_writer, &c.code, 0) != 0)
			return err;
		if (script_cache.size() >= SCRIPT_CACHE_MAX)
			script_cache.clear();
		script_cache.insert_or_assign(file, std::move(c));
	} catch (...) {
	}
	return err;
}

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

static void luaresp_destructor(void *arg) noexcept
{
	auto *r = static_cast<struct lua_resp *>(arg);
	mem_deref(r->resp);
	mem_deref(r->dict);
	if (r->aref)
		mem_deref(r->arg);
}

/* The script thread is done with lc: from here on its loop may free it. */
static void call_end(struct lua_call *lc) noexcept
{
	std::scoped_lock lk(end_lock);
	lc->end.store(true, std::memory_order_release);
	end_cv.notify_all();
}

/* Body of a script run for lua_request or a GET, on a pool thread. */
static void lua_handle(struct lua_call *lc) noexcept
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

/* Hand an answer to its loop; under load one wake-up carries many
 * answers. A full queue is retried for a while. */
static void answer_push(struct answer_queue *q, struct lua_resp *r,
			int id) noexcept
{
	r->id = id;
	{
		std::scoped_lock lk(q->lock);
		list_append(&q->answers, &r->le, r);
		if (q->woken)
			return;
		q->woken = true;
	}
	for (int i = 0; i < 2000; ++i) {
		int err = mqueue_push(q->mq, 0, nullptr);
		if (!err)
			return;
		if (err != EAGAIN)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	/* The answers stay listed: the next answer tries the wake-up again,
	 * and shutdown releases whatever is left. */
	{
		std::scoped_lock lk(q->lock);
		q->woken = false;
	}
	DEBUG_WARNING("script answer could not be queued\n");
}

static void internal_resp_handler(int err, const struct odict *dict, void *arg)
{
	(void)err;
	(void)dict;
	(void)arg;
}

int luacall_answer_decode(struct odict **dictp, const char *text)
{
	return cxx::json_decode_object(dictp, text);
}

static void api_queue_handler(int id, void *data, void *arg) noexcept
{
	(void)id;
	(void)data;
	auto *q = static_cast<struct answer_queue *>(arg);
	struct list batch;
	list_init(&batch);
	{
		std::scoped_lock lk(q->lock);
		batch = q->answers;
		list_init(&q->answers);
		q->woken = false;
	}
	/* The list head moved: its elements still point at the old one. */
	for (struct le *le = batch.head; le; le = le->next)
		le->list = &batch;
	const bool several = batch.head && batch.head != batch.tail;
	if (several)
		luacall_defer(true);
	while (batch.head) {
		auto *r = static_cast<struct lua_resp *>(batch.head->data);
		list_unlink(&r->le);
		if (r->text_h) {
			r->text_h(r->id, r->resp, r->arg);
			mem_deref(r);
			continue;
		}
		r->resp_h(r->err, r->err ? nullptr : r->dict,
			  r->arg ? r->arg : &r->id);
		mem_deref(r);
	}
	if (several)
		luacall_defer(false);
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

static int queue_open(struct answer_queue *q)
{
	list_init(&q->answers);
	q->woken = false;
	return mqueue_alloc(&q->mq, api_queue_handler, q);
}

/* Release a queue on its loop, with the answers nobody will read. */
static void queue_close(struct answer_queue *q)
{
	for (;;) {
		struct lua_resp *r = nullptr;
		{
			std::scoped_lock lk(q->lock);
			if (q->answers.head) {
				r = static_cast<struct lua_resp *>(
					q->answers.head->data);
				list_unlink(&r->le);
			}
		}
		if (!r)
			break;
		mem_deref(r);
	}
	q->mq = static_cast<struct mqueue *>(mem_deref(q->mq));
}

/* The calling loop's queue of answers, made on first use. */
static int loop_queue_open(void)
{
	if (loopq)
		return 0;
	loopq = new (std::nothrow) answer_queue;
	if (!loopq)
		return ENOMEM;
	int err = queue_open(loopq);
	if (err) {
		delete loopq;
		loopq = nullptr;
	}
	return err;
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

void luacall_set_limits(size_t memory, size_t async, size_t get)
{
	script_memory_max = memory ? memory : 1;
	std::scoped_lock lk(pool.mtx);
	pool.cap[RUN_ASYNC] = async ? async : 1;
	pool.cap[RUN_GET] = get ? get : 1;
}

void luacall_set_client_threads(size_t n)
{
	std::scoped_lock lk(pool.mtx);
	pool.cap[RUN_CLIENT] = n ? n : 1;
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

/* ---- functions offered to scripts ------------------------------------- */

static const char *arg_text(lua_State *L, int idx)
{
	return lua_tolstring(L, idx, nullptr);
}

static int push_bytes_handler(lua_State *L)
{
	const auto *p = static_cast<const char *>(lua_touserdata(L, 1));
	lua_pushlstring(L, p, static_cast<size_t>(lua_tointeger(L, 2)));
	return 1;
}

/*
 * Push a copy of len bytes. Copying may fail at the script's memory limit,
 * and Lua's error would jump past the caller's release of the bytes: the
 * copy is made under a protected call, and its error raised again only
 * once release (given the bytes) has run.
 */
static int push_bytes(lua_State *L, char *p, size_t len,
		      void (*release)(char *))
{
	/* No allocation here: a C function without upvalues, a light user
	 * data and an integer fit the slots every C function is given. */
	lua_pushcfunction(L, push_bytes_handler);
	lua_pushlightuserdata(L, p);
	lua_pushinteger(L, static_cast<lua_Integer>(len));
	int r = lua_pcall(L, 2, 1, 0);
	release(p);
	if (r != LUA_OK)
		return lua_error(L);
	return 1;
}

static void release_malloc(char *p)
{
	std::free(p);
}

static void release_mem(char *p)
{
	mem_deref(p);
}

/* Push the result and, when it is 0, the malloc'd answer (nil otherwise);
 * the answer is freed either way. */
static int push_result(lua_State *L, int r, char *answer)
{
	lua_pushinteger(L, r);
	if (!r && answer) {
		push_bytes(L, answer, std::strlen(answer), release_malloc);
		return 2;
	}
	lua_pushnil(L);
	std::free(answer);
	return 2;
}

/* An argument as a byte string with its length (NUL bytes included);
 * false for a type without text, which the store takes as none. */
static bool arg_bytes(lua_State *L, int idx, struct pl *pl)
{
	size_t len = 0;
	const char *p = lua_tolstring(L, idx, &len);
	pl->p = p;
	pl->l = p ? len : 0;
	return p != nullptr;
}

static int lua_memstore_get(lua_State *L)
{
	if (lua_gettop(L) != 2)
		return 0;
	struct pl key;
	bool has_key = arg_bytes(L, 2, &key);
	size_t len = 0;
	char *v = nullptr;
	if (redis_enabled()) {
		/* A store that cannot be reached: nil and the error. */
		int err = redis_cmd_get_bytes(&v, &len, arg_text(L, 1),
					      has_key ? &key : nullptr);
		if (err) {
			lua_pushnil(L);
			lua_pushinteger(L, err);
			return 2;
		}
	} else {
		v = memstore_cmd_get_bytes(arg_text(L, 1),
					   has_key ? &key : nullptr, &len);
	}
	if (!v)
		return 0;
	return push_bytes(L, v, len, release_mem);
}

static int lua_memstore_set(lua_State *L)
{
	if (lua_gettop(L) != 3)
		return 0;
	struct pl key, value;
	bool has_key = arg_bytes(L, 2, &key);
	bool has_value = arg_bytes(L, 3, &value);
	const struct pl *k = has_key ? &key : nullptr;
	const struct pl *v = has_value ? &value : nullptr;
	lua_pushinteger(L, redis_enabled()
				   ? redis_cmd_set_bytes(arg_text(L, 1), k, v)
				   : memstore_cmd_set_bytes(arg_text(L, 1), k, v));
	return 1;
}

static int lua_curl_download(lua_State *L)
{
	if (lua_gettop(L) != 2)
		return 0;
	lua_pushinteger(L, curl_download_file(arg_text(L, 1), arg_text(L, 2)));
	return 1;
}

static int lua_curl_head(lua_State *L)
{
	if (lua_gettop(L) != 1)
		return 0;
	char buf[512] = "";
	int r = curl_get_head(arg_text(L, 1), buf);
	lua_pushinteger(L, r);
	lua_pushstring(L, buf);
	return 2;
}

static int lua_curl_post(lua_State *L)
{
	int n = lua_gettop(L);
	if (n < 2)
		return 0;
	const char *url = arg_text(L, 1);
	const char *body = arg_text(L, 2);
	const char *user = n == 4 ? arg_text(L, 3) : nullptr;
	const char *pass = n == 4 ? arg_text(L, 4) : nullptr;
	char *answer = nullptr;
	int r = curl_post(url, body, &answer, user, pass);
	if (r)
		DEBUG_WARNING("curl post failed with err %d url %s data %s \n",
			      r, url, body);
	return push_result(L, r, answer);
}

static int lua_curl_get(lua_State *L)
{
	if (lua_gettop(L) != 1)
		return 0;
	const char *url = arg_text(L, 1);
	char *answer = nullptr;
	int r = curl_get(url, &answer);
	if (r)
		DEBUG_WARNING("curl get failed with err %d url %s  \n", r,
			      url);
	return push_result(L, r, answer);
}

static int lua_fastagi_exec(lua_State *L)
{
	if (lua_gettop(L) != 3)
		return 0;
	const char *host = arg_text(L, 1);
	int isnum = 0;
	lua_Integer port = lua_tointegerx(L, 2, &isnum);
	const char *req = arg_text(L, 3);
	char *reply = nullptr;
	int r = fastagi(host, isnum ? static_cast<int>(port) : 0, req, &reply);
	if (r)
		DEBUG_WARNING("Fastagi call failed with err %d data %s  \n", r,
			      req);
	return push_result(L, r, reply);
}

static int lua_websocket_send(lua_State *L)
{
	if (lua_gettop(L) != 2)
		return 0;
	const char *id = arg_text(L, 1);
	const char *msg = arg_text(L, 2);
	int r = websock_send_msg(id, "%s", msg);
	if (r)
		DEBUG_WARNING("websocket send failed with err %d client id %s "
			      " \n",
			      r, id);
	lua_pushinteger(L, r);
	return 1;
}

static int lua_get_calls(lua_State *L)
{
	struct mbuf *mb = mbuf_alloc(100);
	if (!mb)
		return 0;
	mbuf_write_str(mb, "[");
	get_call_list(mb);
	mbuf_write_str(mb, "]");
	lua_pushlstring(L, reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);
	return 1;
}

void lua_register_functions(struct lua_State *L)
{
	lua_register(L, "redis_cmd_get", lua_memstore_get);
	lua_register(L, "redis_cmd_set", lua_memstore_set);
	lua_register(L, "curl_download_file", lua_curl_download);
	lua_register(L, "curl_get_head", lua_curl_head);
	lua_register(L, "curl_post", lua_curl_post);
	lua_register(L, "curl_get", lua_curl_get);
	lua_register(L, "fastagi_exec", lua_fastagi_exec);
	lua_register(L, "websocket_send", lua_websocket_send);
	lua_register(L, "get_calls", lua_get_calls);
}
