/* Script runner: operator Lua scripts run synchronously or on script threads.
 */
#pragma once

#include <re.h>

struct lua_State;

/* Answer of an asynchronous script, always called on the main loop. */
typedef void(lua_resp_handler)(int err, const struct odict *dict, void *arg);

/* Run a script on the calling thread; 0 ok, 1 script failed, -1 no request. */
int lua_get(char **textp, const char *path, const char *fmt, ...);

/*
 * Run a script on a script thread; the answer arrives through resph on the
 * main loop. 0, or the error when the request text cannot be made (then the
 * handler is never called). Call it from a thread that runs a libre loop.
 */
int lua_request(const char *path, lua_resp_handler *resph, void *arg,
		bool aref, const char *fmt, ...);

/* Create the answer queue on the main loop; call once before scripts run. */
void luacall_init(void);

/* Take the script time limit ("script_timeout", seconds) from the config. */
void luacall_configure(const struct odict *conf);

/* Change the script time limit (tests and benchmarks). */
void luacall_set_timeout_ms(unsigned ms);

/* While held, requests queue without starting threads (before forking). */
void luacall_hold(bool hold);

/* Release pending requests and the answer queue after both loops ended. */
void luacall_destroy(void);

/* Release the reaping timers of requests made on the calling loop. */
void luacall_close_loop(void);

/* Register the switch's functions as globals of a script's state. */
void lua_register_functions(struct lua_State *L);
