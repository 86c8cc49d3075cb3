/*
 * Script runner: the time limit and what scripts may not reach. An
 * instruction hook stops a script past its deadline; the functions that
 * would let a script escape it (a finaliser of its own, a message handler
 * that loops, the debug library's hooks) are taken or changed, and the
 * functions that may leave a file or a C library open are marked, so that
 * the run's state is then closed properly.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <chrono>
#include <initializer_list>

#include "script/luacall_state.h"
#include "script/luacall_state_internal.h"

using steady = std::chrono::steady_clock;

/*
 * setmetatable without finalisers: Lua runs __gc with hooks off, so a
 * finaliser that loops would hold its thread past any time limit, and at
 * the latest lua_close would run it. A table is marked for finalisation
 * only by a __gc present (raw) in the metatable it is given here, so
 * refusing those leaves scripts no finaliser of their own.
 */
static int script_setmetatable(lua_State *L)
{
	const int t = lua_type(L, 2);
	luaL_checktype(L, 1, LUA_TTABLE);
	luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2,
		      "nil or table expected");
	if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
		return luaL_error(L, "cannot change a protected metatable");
	if (t == LUA_TTABLE) {
		lua_pushliteral(L, "__gc");
		if (lua_rawget(L, 2) != LUA_TNIL)
			return luaL_error(L, "scripts may not set __gc");
		lua_pop(L, 1);
	}
	lua_settop(L, 2);
	lua_setmetatable(L, 1);
	return 1;
}

static bool deadline_passed(lua_State *L)
{
	script_run *r = luacall_run(L);
	return r && steady::now() >= r->deadline;
}

/* Message handler around the script's own: Lua calls it while the error
 * is raised, inside the deadline hook when that raised it, where no hook
 * can stop a handler that loops. Past the limit it is skipped. */
static int xpcall_handler(lua_State *L)
{
	if (deadline_passed(L))
		return 1;
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, 1);
	return 1;
}

static int xpcall_finish(lua_State *L, int status, lua_KContext extra)
{
	if (status != LUA_OK && status != LUA_YIELD) {
		lua_pushboolean(L, 0);
		lua_pushvalue(L, -2);
		return 2;
	}
	return lua_gettop(L) - static_cast<int>(extra);
}

/* xpcall as the base library has it, with the handler wrapped. */
static int script_xpcall(lua_State *L)
{
	const int n = lua_gettop(L);
	luaL_checktype(L, 2, LUA_TFUNCTION);
	lua_pushvalue(L, 2);
	lua_pushcclosure(L, xpcall_handler, 1);
	lua_replace(L, 2);
	lua_pushboolean(L, 1);
	lua_pushvalue(L, 1);
	lua_rotate(L, 3, 2);
	int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, xpcall_finish);
	return xpcall_finish(L, status, 2);
}

/*
 * Take from scripts what would let them escape the time limit: the debug
 * library keeps only traceback and getinfo (sethook removes the limit,
 * setmetatable and the registry reach metatables that run finalisers),
 * setmetatable refuses __gc, xpcall skips the script's message handler
 * once the limit has passed, and the file handles' shared metatable, whose
 * __gc runs for every handle, can no longer be reached by getmetatable.
 */
void state_confine(lua_State *L)
{
	lua_register(L, "setmetatable", script_setmetatable);
	lua_register(L, "xpcall", script_xpcall);
	if (lua_getglobal(L, "debug") == LUA_TTABLE) {
		lua_createtable(L, 0, 2);
		for (const char *name : {"traceback", "getinfo"}) {
			lua_getfield(L, -2, name);
			lua_setfield(L, -2, name);
		}
		lua_setglobal(L, "debug");
		lua_getglobal(L, LUA_LOADLIBNAME);
		if (lua_istable(L, -1)) {
			lua_getfield(L, -1, "loaded");
			if (lua_istable(L, -1)) {
				lua_getglobal(L, "debug");
				lua_setfield(L, -2, LUA_DBLIBNAME);
			}
			lua_pop(L, 1);
		}
		lua_pop(L, 1);
	}
	lua_pop(L, 1);
	if (luaL_getmetatable(L, LUA_FILEHANDLE) == LUA_TTABLE) {
		lua_pushliteral(L, "locked");
		lua_setfield(L, -2, "__metatable");
	}
	lua_pop(L, 1);
}

/*
 * A function that may leave a file or a C library open: the run's state
 * must then be closed properly, which runs the handles' finalisers. Other
 * runs skip lua_close, whose sweep over every object (the preload's too)
 * would only free blocks that the arena ignores.
 */
static int opener(lua_State *L)
{
	if (script_arena *a = state_arena(L))
		a->must_close = true;
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
	return lua_gettop(L);
}

/* Wrap table[key] (at idx) in opener when it is a function. */
static void wrap_opener(lua_State *L, int idx, const char *key)
{
	idx = lua_absindex(L, idx);
	if (lua_getfield(L, idx, key) != LUA_TFUNCTION) {
		lua_pop(L, 1);
		return;
	}
	lua_pushcclosure(L, opener, 1);
	lua_setfield(L, idx, key);
}

void state_openers(lua_State *L)
{
	if (lua_getglobal(L, LUA_IOLIBNAME) == LUA_TTABLE) {
		for (const char *name :
		     {"open", "popen", "tmpfile", "lines", "input", "output"})
			wrap_opener(L, -1, name);
	}
	lua_pop(L, 1);
	if (lua_getglobal(L, LUA_LOADLIBNAME) == LUA_TTABLE) {
		wrap_opener(L, -1, "loadlib");
		/* The searchers that load C libraries. */
		if (lua_getfield(L, -1, "searchers") == LUA_TTABLE) {
			for (lua_Integer i : {3, 4}) {
				if (lua_rawgeti(L, -1, i) == LUA_TFUNCTION) {
					lua_pushcclosure(L, opener, 1);
					lua_rawseti(L, -2, i);
				} else {
					lua_pop(L, 1);
				}
			}
		}
		lua_pop(L, 1);
	}
	lua_pop(L, 1);
}

/*
 * Stops a script that is still running Lua code past its time limit. A
 * pcall (or load, or coroutine.resume) in the script catches the error,
 * so once the limit has passed the hook comes back at every instruction
 * of every coroutine and raises again: the first instruction after the
 * catching call fails too, until no protected call of the script is left.
 * Coroutines share the main thread's extra space, hence the deadline.
 */
static int deadline_raise(lua_State *L)
{
	/* The main thread too: a coroutine's error is caught by the
	 * resume of another thread, and its next instruction fails then. */
	lua_sethook(L, luacall_deadline_hook, LUA_MASKCOUNT, 1);
	lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
	lua_State *main = lua_tothread(L, -1);
	lua_pop(L, 1);
	if (main && main != L)
		lua_sethook(main, luacall_deadline_hook, LUA_MASKCOUNT, 1);
	return luaL_error(L, "script time limit of %d ms exceeded",
			  (int)script_timeout_ms.load());
}

void luacall_deadline_hook(lua_State *L, lua_Debug *) noexcept
{
	if (deadline_passed(L))
		deadline_raise(L);
}

void luacall_deadline_check(lua_State *L)
{
	if (deadline_passed(L))
		deadline_raise(L);
}
