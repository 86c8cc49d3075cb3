/* Script runner, inside: what its pieces share. luacall.cpp makes the
 * record of a run and runs it, luacall_pool.cpp hands records to the
 * script threads, luacall_answer.cpp carries answers back to the loop that
 * asked, and luacall_cache.cpp keeps compiled scripts and the watch on the
 * script tree that says when they are stale. */
#pragma once

#include <re.h>
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <mutex>

#include "script/luacall.h"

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
	std::atomic<std::chrono::steady_clock::rep> give_up;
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

/* ---- luacall.cpp: the runs -------------------------------------------- */

/* Body of a script run for lua_request or a GET, on a pool thread. */
void lua_handle(struct lua_call *lc) noexcept;

/* ---- luacall_pool.cpp: the script threads ----------------------------- */

/* Queue a request; false when it can never run (no thread to be had). */
bool pool_submit(struct lua_call *lc) noexcept;

/* End every script thread, idle or not, and wait until they are gone. */
void pool_stop() noexcept;

/* ---- luacall_answer.cpp: the answers ---------------------------------- */

extern struct answer_queue apiq;		/* main loop */
extern thread_local struct answer_queue *loopq; /* owned; GET answers */

void luaresp_destructor(void *arg) noexcept;

/* Hand an answer to its loop; under load one wake-up carries many
 * answers. A full queue is retried for a while. */
void answer_push(struct answer_queue *q, struct lua_resp *r, int id) noexcept;

/* Make a queue's mqueue on the calling loop; 0 or the error. */
int queue_open(struct answer_queue *q);

/* Release a queue on its loop, with the answers nobody will read. */
void queue_close(struct answer_queue *q);

/* The calling loop's queue of answers, made on first use. */
int loop_queue_open(void);

/* ---- luacall_cache.cpp: compiled scripts ------------------------------ */

extern std::atomic<bool> watch_allowed; /* not while held */

/* Start watching the script tree, once, when threads may run. */
void watch_ensure(void);

/* Stop watching; the next compiled script may start it again. */
void watch_end(void);

/* Load file as luaL_loadfilex does (any chunk mode), from the cache when
 * the file has not changed since it was compiled. */
int script_load(lua_State *L, const char *file);
