/*
 * Script runner: table.concat, table.move and table.sort remade for
 * script runs. Lua's own loop in C over as many slots as a script asks
 * for (a table.move over 2^50 slots), where the instruction hook never
 * fires; these behave as Lua 5.3's, with the same results and error
 * messages, and look at the run's deadline as they go.
 */
#include <lua.hpp>

#include "script/luacall_lib_internal.h"
#include "script/luacall_state.h"

enum { TAB_R = 1, TAB_W = 2, TAB_L = 4 };

static int check_field(lua_State *L, const char *key, int n)
{
	lua_pushstring(L, key);
	return lua_rawget(L, -n) != LUA_TNIL;
}

/* A table, or a value whose metatable gives what the caller does. */
static void check_tab(lua_State *L, int arg, int what)
{
	if (lua_type(L, arg) == LUA_TTABLE)
		return;
	int n = 1;
	if (lua_getmetatable(L, arg) &&
	    (!(what & TAB_R) || check_field(L, "__index", ++n)) &&
	    (!(what & TAB_W) || check_field(L, "__newindex", ++n)) &&
	    (!(what & TAB_L) || check_field(L, "__len", ++n)))
		lua_pop(L, n);
	else
		luaL_checktype(L, arg, LUA_TTABLE);
}

static lua_Integer aux_getn(lua_State *L, int n, int w)
{
	check_tab(L, n, w | TAB_L);
	return luaL_len(L, n);
}

static void add_field(lua_State *L, luaL_Buffer *b, lua_Integer i)
{
	lua_geti(L, 1, i);
	if (!lua_isstring(L, -1))
		luaL_error(L, "invalid value (at index %I) in table for "
			      "'concat'",
			   static_cast<LUAI_UACINT>(i));
	luaL_addvalue(b);
}

int tab_concat(lua_State *L)
{
	luaL_Buffer b;
	lua_Integer last = aux_getn(L, 1, TAB_R);
	size_t lsep;
	const char *sep = luaL_optlstring(L, 2, "", &lsep);
	lua_Integer i = luaL_optinteger(L, 3, 1);
	last = luaL_optinteger(L, 4, last);
	luaL_buffinit(L, &b);
	for (; i < last; i++) {
		add_field(L, &b, i);
		luaL_addlstring(&b, sep, lsep);
		if ((i & 0xfff) == 0)
			luacall_deadline_check(L);
	}
	if (i == last)
		add_field(L, &b, i);
	luaL_pushresult(&b);
	return 1;
}

int tab_move(lua_State *L)
{
	lua_Integer f = luaL_checkinteger(L, 2);
	lua_Integer e = luaL_checkinteger(L, 3);
	lua_Integer t = luaL_checkinteger(L, 4);
	int tt = !lua_isnoneornil(L, 5) ? 5 : 1; /* destination */
	check_tab(L, 1, TAB_R);
	check_tab(L, tt, TAB_W);
	if (e >= f) {
		luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3,
			      "too many elements to move");
		lua_Integer n = e - f + 1;
		luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4,
			      "destination wrap around");
		if (t > e || t <= f ||
		    (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ))) {
			for (lua_Integer i = 0; i < n; i++) {
				lua_geti(L, 1, f + i);
				lua_seti(L, tt, t + i);
				if ((i & 0xfff) == 0xfff)
					luacall_deadline_check(L);
			}
		} else {
			for (lua_Integer i = n - 1; i >= 0; i--) {
				lua_geti(L, 1, f + i);
				lua_seti(L, tt, t + i);
				if ((i & 0xfff) == 0)
					luacall_deadline_check(L);
			}
		}
	}
	lua_pushvalue(L, tt);
	return 1;
}

/* Sorting, as Lua 5.3 does it: quicksort on the table in place. */
typedef unsigned int idx_t;
enum { RANLIMIT = 100 };

struct sort_state {
	unsigned steps = 0;
};

static void set2(lua_State *L, idx_t i, idx_t j)
{
	lua_seti(L, 1, i);
	lua_seti(L, 1, j);
}

static int sort_comp(lua_State *L, int a, int b)
{
	if (lua_isnil(L, 2))
		return lua_compare(L, a, b, LUA_OPLT);
	lua_pushvalue(L, 2);
	lua_pushvalue(L, a - 1); /* -1 for the function */
	lua_pushvalue(L, b - 2); /* -2 for the function and a */
	lua_call(L, 2, 1);
	int res = lua_toboolean(L, -1);
	lua_pop(L, 1);
	return res;
}

static void sort_step(lua_State *L, sort_state *st)
{
	if (++st->steps % CHECK_EVERY == 0)
		luacall_deadline_check(L);
}

static idx_t partition(lua_State *L, idx_t lo, idx_t up, sort_state *st)
{
	idx_t i = lo;
	idx_t j = up - 1;
	/* a[lo .. i] <= P <= a[j .. up], a[up - 1] == P */
	for (;;) {
		while (lua_geti(L, 1, ++i), sort_comp(L, -1, -2)) {
			if (i == up - 1)
				luaL_error(L, "invalid order function for "
					      "sorting");
			lua_pop(L, 1);
			sort_step(L, st);
		}
		while (lua_geti(L, 1, --j), sort_comp(L, -3, -1)) {
			if (j < i)
				luaL_error(L, "invalid order function for "
					      "sorting");
			lua_pop(L, 1);
			sort_step(L, st);
		}
		if (j < i) {
			lua_pop(L, 1);
			set2(L, up - 1, i);
			return i;
		}
		set2(L, i, j);
		sort_step(L, st);
	}
}

static idx_t choose_pivot(idx_t lo, idx_t up, unsigned rnd)
{
	idx_t r4 = (up - lo) / 4;
	return rnd % (r4 * 2) + (lo + r4);
}

static void aux_sort(lua_State *L, idx_t lo, idx_t up, unsigned rnd,
		     sort_state *st)
{
	while (lo < up) {
		sort_step(L, st);
		lua_geti(L, 1, lo);
		lua_geti(L, 1, up);
		if (sort_comp(L, -1, -2))
			set2(L, lo, up);
		else
			lua_pop(L, 2);
		if (up - lo == 1)
			break;
		idx_t p;
		if (up - lo < RANLIMIT || rnd == 0)
			p = (lo + up) / 2;
		else
			p = choose_pivot(lo, up, rnd);
		lua_geti(L, 1, p);
		lua_geti(L, 1, lo);
		if (sort_comp(L, -2, -1)) {
			set2(L, p, lo);
		} else {
			lua_pop(L, 1);
			lua_geti(L, 1, up);
			if (sort_comp(L, -1, -2))
				set2(L, p, up);
			else
				lua_pop(L, 2);
		}
		if (up - lo == 2)
			break;
		lua_geti(L, 1, p);
		lua_pushvalue(L, -1);
		lua_geti(L, 1, up - 1);
		set2(L, p, up - 1);
		p = partition(L, lo, up, st);
		idx_t n;
		/* Recurse into the smaller side, loop on the larger. */
		if (p - lo < up - p) {
			aux_sort(L, lo, p - 1, rnd, st);
			n = p - lo;
			lo = p + 1;
		} else {
			aux_sort(L, p + 1, up, rnd, st);
			n = up - p;
			up = p - 1;
		}
		if ((up - lo) / 128 > n)
			rnd = sort_random(); /* badly split: a new pivot */
	}
}

int tab_sort(lua_State *L)
{
	lua_Integer n = aux_getn(L, 1, TAB_R | TAB_W);
	if (n > 1) {
		luaL_argcheck(L, n < INT_MAX, 1, "array too big");
		if (!lua_isnoneornil(L, 2))
			luaL_checktype(L, 2, LUA_TFUNCTION);
		lua_settop(L, 2);
		sort_state st;
		aux_sort(L, 1, static_cast<idx_t>(n), 0, &st);
	}
	return 0;
}
