/*
 * Script runner: the guard on the base's finalisers. A thread's base
 * state (luacall_state.cpp) outlives every run that starts from its
 * bytes, so no run may finalise one of its objects.
 */
#include <lua.hpp>

#include <unordered_set>

#include "script/luacall_state_internal.h"

/*
 * Finalisers of the base's objects. A run that opened a file ends with
 * lua_close, which finalises every object of the state, the base's too:
 * the preload's open files, the userdata of C modules it required, the
 * table that unloads C libraries. Their bytes come back in the next run,
 * but what the finalisers freed or closed outside Lua does not: a
 * preload's FILE would be closed under it, a module's buffer freed twice.
 * The same happens to a base object that a run drops and collects. So
 * every metatable with a __gc in the base gets it wrapped: the wrapper
 * passes objects made by runs on to the finaliser and leaves the base's
 * alone, telling them apart by address (a run's objects lie past the
 * base in the arena, or on the heap). C libraries loaded by runs stay
 * loaded until the process ends.
 */
static int gc_guard(lua_State *L)
{
	script_arena *a = state_arena(L);
	const auto *p = static_cast<const char *>(lua_topointer(L, 1));
	if (a && a->base && a->owns(p) && p < a->buf + a->base_used)
		return 0; /* the base's: it lives on in the next run */
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, 0);
	return 0;
}

/* Wrap the __gc of the metatable at mt, unless it has none or is. */
static void guard_metatable(lua_State *L, int mt)
{
	lua_pushliteral(L, "__gc");
	if (lua_rawget(L, mt) == LUA_TNIL ||
	    lua_tocfunction(L, -1) == gc_guard) {
		lua_pop(L, 1);
		return;
	}
	lua_pushcclosure(L, gc_guard, 1);
	lua_pushliteral(L, "__gc");
	lua_insert(L, -2);
	lua_rawset(L, mt);
}

/*
 * The walk over the base's objects: each object not yet seen gets a
 * frame of two slots on the stack, itself and how far its walk has come
 * (a key, an upvalue or a stack slot). Tables' and userdata's
 * metatables are guarded as they are met. False when the stack cannot
 * hold the walk.
 */
static bool walk_push(lua_State *L, int idx,
		      std::unordered_set<const void *> &seen)
{
	idx = lua_absindex(L, idx);
	const int t = lua_type(L, idx);
	if (t != LUA_TTABLE && t != LUA_TFUNCTION && t != LUA_TUSERDATA &&
	    t != LUA_TTHREAD)
		return true;
	if (!seen.insert(lua_topointer(L, idx)).second)
		return true;
	if (!lua_checkstack(L, 8))
		return false;
	lua_pushvalue(L, idx);
	if (t == LUA_TTABLE)
		lua_pushnil(L);
	else
		lua_pushinteger(L, 0);
	if ((t == LUA_TTABLE || t == LUA_TUSERDATA) &&
	    lua_getmetatable(L, idx)) {
		const int mt = lua_gettop(L);
		guard_metatable(L, mt);
		if (!walk_push(L, mt, seen))
			return false;
		lua_remove(L, mt);
	}
	return true;
}

/* Walk the value on top of the stack and pop it. */
static bool walk_top(lua_State *L, std::unordered_set<const void *> &seen)
{
	const int at = lua_gettop(L);
	bool ok = walk_push(L, at, seen);
	lua_remove(L, at);
	return ok;
}

bool base_guard(lua_State *L)
{
	try {
		std::unordered_set<const void *> seen;
		const int bottom = lua_gettop(L);
		lua_pushvalue(L, LUA_REGISTRYINDEX);
		bool ok = walk_top(L, seen);
		/* The metatables of strings and other plain values. */
		lua_pushliteral(L, "");
		if (ok && lua_getmetatable(L, -1))
			ok = walk_top(L, seen);
		lua_pop(L, 1);
		while (ok && lua_gettop(L) > bottom) {
			const int obj = lua_gettop(L) - 1;
			const int cur = obj + 1;
			bool done = false;
			switch (lua_type(L, obj)) {
			case LUA_TTABLE:
				lua_pushvalue(L, cur);
				if (!lua_next(L, obj)) {
					done = true;
					break;
				}
				lua_pushvalue(L, -2);
				lua_replace(L, cur); /* the next key */
				ok = walk_push(L, -1, seen) &&
				     walk_push(L, cur + 1, seen);
				lua_remove(L, cur + 1); /* the key */
				lua_remove(L, cur + 1); /* the value */
				break;
			case LUA_TFUNCTION: {
				const int n = static_cast<int>(
					lua_tointeger(L, cur) + 1);
				lua_pushinteger(L, n);
				lua_replace(L, cur);
				if (!lua_getupvalue(L, obj, n))
					done = true;
				else
					ok = walk_top(L, seen);
				break;
			}
			case LUA_TUSERDATA:
				if (lua_tointeger(L, cur) != 0) {
					done = true;
					break;
				}
				lua_pushinteger(L, 1);
				lua_replace(L, cur);
				lua_getuservalue(L, obj);
				ok = walk_top(L, seen);
				break;
			case LUA_TTHREAD: {
				lua_State *co = lua_tothread(L, obj);
				const int n = static_cast<int>(
					lua_tointeger(L, cur) + 1);
				if (co == L || n > lua_gettop(co) ||
				    !lua_checkstack(co, 1)) {
					done = true;
					break;
				}
				lua_pushinteger(L, n);
				lua_replace(L, cur);
				lua_pushvalue(co, n);
				lua_xmove(co, L, 1);
				ok = walk_top(L, seen);
				break;
			}
			default:
				done = true;
			}
			if (done)
				lua_pop(L, 2);
		}
		lua_settop(L, bottom);
		return ok;
	} catch (...) {
		return false;
	}
}
