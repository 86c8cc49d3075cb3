/*
 * Script runner: the pool of script threads. A request made by
 * luacall.cpp is handed to an idle thread, or to a new one while every
 * thread is busy, so that a slow script never holds up another; idle
 * threads leave after a minute. Each kind of run has a cap of threads of
 * its own, beyond which its requests wait in order.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cxx/thread.h"
#include "script/luacall.h"
#include "script/luacall_internal.h"
#include "script/luacall_state.h"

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
bool pool_submit(struct lua_call *lc) noexcept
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

void pool_stop() noexcept
{
	std::unique_lock lk(pool.mtx);
	pool.stop = true;
	for (pool_slot *slot : pool.idle)
		slot->cv.notify_one();
	pool.gone.wait(lk, [] { return pool.threads == 0; });
	pool.stop = false;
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
