/* Script runner: operator Lua scripts run synchronously or on script threads.
 */
#pragma once

#include <re.h>

struct lua_State;

/* Answer of an asynchronous script, always called on the main loop. */
typedef void(lua_resp_handler)(int err, const struct odict *dict, void *arg);

/* Run a script on the calling thread; 0 ok, 1 script failed, -1 no request. */
int lua_get(char **textp, const char *path, const char *fmt, ...);

/* Result (0, or 1 when the script failed or did not return exactly one
 * value) and answer text (or none) of a GET script, on the requesting
 * loop; the text is released after the call. */
typedef void(lua_text_handler)(int result, const char *text, void *arg);

/*
 * Run a script as lua_get does, but on a script thread: the calling loop
 * goes on, and texth is called on it with the outcome. 0, or the error
 * when the request cannot be made (then texth is never called). Answers
 * not delivered when luacall_close_loop runs are dropped unseen.
 */
int lua_get_request(const char *path, lua_text_handler *texth, void *arg,
		    const char *fmt, ...);

/*
 * Run a script for a message of a WebSocket client, with the request text
 * as jsonstr as lua_request gives it, on script threads kept for such
 * messages ("script_websocket_threads"), so that a flood of them never
 * delays the switch's own requests; beyond that cap they wait in order.
 * doneh is called on the calling loop once the run is over, with its
 * result and answer as lua_get_request gives them; arg, a libre object of
 * that loop, is referenced until then. 0, or the error when the request
 * cannot be made (then doneh is never called).
 */
int lua_client_request(const char *path, lua_text_handler *doneh, void *arg,
		       const char *fmt, ...);

/*
 * Run a script on a script thread; the answer arrives through resph on the
 * main loop. 0, or the error when the request text cannot be made (then the
 * handler is never called). Call it from a thread that runs a libre loop.
 */
int lua_request(const char *path, lua_resp_handler *resph, void *arg,
		bool aref, const char *fmt, ...);

/* Decode a script's answer text as the answer handler gets it: 0 and a
 * JSON object, EINVAL for no text, or the decoder's error. */
int luacall_answer_decode(struct odict **dictp, const char *text);

/* Create the answer queue on the main loop; call once before scripts run. */
void luacall_init(void);

/* Take the script time limit ("script_timeout", seconds), the memory of a
 * script ("script_memory_max", MiB), the most scripts run at once
 * ("script_threads" for the switch's requests, "script_get_threads" for
 * GET scripts, "script_websocket_threads" for WebSocket clients) and the
 * file run into every script's fresh state ("script_preload") from the
 * configuration; 0, or the error when the preload cannot be loaded or
 * fails (after its warning). */
int luacall_configure(const struct odict *conf);

/* Memory of a script's state in bytes and the caps of concurrent runs. */
void luacall_set_limits(size_t memory, size_t async, size_t get);

/* The most WebSocket clients' scripts run at once. */
void luacall_set_client_threads(size_t n);

/* Change the script time limit (tests and benchmarks). */
void luacall_set_timeout_ms(unsigned ms);

/* While held, requests queue without starting threads (before forking). */
void luacall_hold(bool hold);

/* Main loop: with true, the requests made until the matching false only
 * queue, and that false wakes a script thread for all of them. Nests. */
void luacall_defer(bool on);

/*
 * Wait for the script runs, after both loops ended: a run still going
 * 5 s past its time limit, or still waiting for a thread once the wait
 * has lasted the limit and those 5 s, is given up with a warning naming
 * its script. The number given up: their threads go on, and nothing they
 * may use can be released.
 */
unsigned luacall_stop(void);

/* luacall_stop, then, when no run was given up, release pending requests
 * and the answer queue; what luacall_stop returned. */
unsigned luacall_destroy(void);

/* Release the reaping timers of requests made on the calling loop, after
 * waiting for them as luacall_stop does. */
void luacall_close_loop(void);

/* Register the switch's functions as globals of a script's state: the
 * runner's own, then those added with luacall_fn_add. */
void lua_register_functions(struct lua_State *L);

/*
 * Offer fn (a lua_CFunction) to every script as the global name, for a
 * subsystem above the runner; name is kept, not copied. Call it at
 * start-up, before the first script state is built (the first script run
 * or luacall_configure's preload): every state then has the same
 * functions. 0 (also when fn is already added as name), EINVAL, EEXIST
 * for a name taken by another function, EBUSY once a state has been built
 * (after a warning), ENOSPC when the table is full.
 */
int luacall_fn_add(const char *name, int (*fn)(struct lua_State *L));
