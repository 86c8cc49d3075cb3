/*
 * Script runner: a run's own random generator and locale. math.random and
 * os.setlocale reached the C library's process-wide generator and locale,
 * so one run's seed or locale was every later run's, on every thread.
 * Here each run draws from a generator of its own, seeded unpredictably
 * unless the run seeds it, and a locale a run asks for is its thread's
 * until the run ends.
 */
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstring>

#include <langinfo.h>
#include <time.h>
#include <unistd.h>
#include <locale.h>
#include <sys/random.h>

#include "script/luacall_lib.h"
#include "script/luacall_lib_internal.h"
#include "script/luacall_state.h"

/* ---- random numbers --------------------------------------------------- */

static uint64_t rotl(uint64_t x, int k)
{
	return (x << k) | (x >> (64 - k));
}

/* xoshiro256**: small, fast, and good enough for scripts' dice. */
static uint64_t rng_next(uint64_t *s)
{
	const uint64_t result = rotl(s[1] * 5, 7) * 9;
	const uint64_t t = s[1] << 17;
	s[2] ^= s[0];
	s[3] ^= s[1];
	s[1] ^= s[2];
	s[0] ^= s[3];
	s[2] ^= t;
	s[3] = rotl(s[3], 45);
	return result;
}

static uint64_t splitmix(uint64_t *x)
{
	uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

static void rng_seed(uint64_t *s, uint64_t seed)
{
	for (int i = 0; i < 4; ++i)
		s[i] = splitmix(&seed);
}

/* Seeds for the runs of this thread: from the kernel once, then drawn. */
static uint64_t fresh_seed(void)
{
	static thread_local uint64_t src[4];
	static thread_local bool ready;
	if (!ready) {
		uint64_t k[4] = {};
		if (getrandom(k, sizeof(k), GRND_NONBLOCK) !=
		    static_cast<ssize_t>(sizeof(k))) {
			struct timespec ts = {};
			clock_gettime(CLOCK_MONOTONIC, &ts);
			k[0] = static_cast<uint64_t>(ts.tv_nsec) ^
			       reinterpret_cast<uintptr_t>(&ready);
			k[1] = static_cast<uint64_t>(getpid());
		}
		uint64_t mix = k[0] ^ rotl(k[1], 17) ^ rotl(k[2], 31) ^ k[3];
		rng_seed(src, mix);
		ready = true;
	}
	return rng_next(src);
}

static uint64_t *run_rng(lua_State *L)
{
	static thread_local uint64_t lone[4]; /* a state not made here */
	script_run *r = luacall_run(L);
	if (!r) {
		if (!lone[0] && !lone[1] && !lone[2] && !lone[3])
			rng_seed(lone, fresh_seed());
		return lone;
	}
	if (!r->seeded) {
		rng_seed(r->rng, fresh_seed());
		r->seeded = true;
	}
	return r->rng;
}

unsigned sort_random(void)
{
	return static_cast<unsigned>(fresh_seed());
}

/* A value in [0, n], without the bias of a modulo. */
static lua_Unsigned project(uint64_t *s, lua_Unsigned n)
{
	if ((n & (n + 1)) == 0) /* n + 1 is a power of two */
		return rng_next(s) & n;
	lua_Unsigned lim = n;
	for (int sh = 1; sh < 64; sh <<= 1)
		lim |= lim >> sh; /* the smallest 2^b - 1 not below n */
	lua_Unsigned r;
	while ((r = rng_next(s) & lim) > n)
		;
	return r;
}

int math_random(lua_State *L)
{
	uint64_t *s = run_rng(L);
	lua_Integer low, up;
	switch (lua_gettop(L)) {
	case 0:
		lua_pushnumber(L, static_cast<lua_Number>(rng_next(s) >> 11) *
					  0x1.0p-53);
		return 1;
	case 1:
		low = 1;
		up = luaL_checkinteger(L, 1);
		break;
	case 2:
		low = luaL_checkinteger(L, 1);
		up = luaL_checkinteger(L, 2);
		break;
	default:
		return luaL_error(L, "wrong number of arguments");
	}
	luaL_argcheck(L, low <= up, 1, "interval is empty");
	luaL_argcheck(L, low >= 0 || up <= LUA_MAXINTEGER + low, 1,
		      "interval too large");
	const lua_Unsigned span = static_cast<lua_Unsigned>(up) -
				  static_cast<lua_Unsigned>(low);
	lua_pushinteger(L, static_cast<lua_Integer>(
				   project(s, span) +
				   static_cast<lua_Unsigned>(low)));
	return 1;
}

int math_randomseed(lua_State *L)
{
	uint64_t seed;
	lua_Integer i;
	if (lua_isinteger(L, 1)) {
		seed = static_cast<uint64_t>(lua_tointeger(L, 1));
	} else {
		/* 7.0 seeds as 7 does; other numbers by their bits. */
		lua_Number n = luaL_checknumber(L, 1);
		if (lua_numbertointeger(n, &i))
			seed = static_cast<uint64_t>(i);
		else
			std::memcpy(&seed, &n, sizeof(seed));
	}
	script_run *r = luacall_run(L);
	uint64_t *s = r ? r->rng : run_rng(L);
	rng_seed(s, seed);
	if (r)
		r->seeded = true;
	return 0;
}

/* ---- locale ----------------------------------------------------------- */

static const int lc_cat[] = {LC_ALL,      LC_COLLATE, LC_CTYPE,
			     LC_MONETARY, LC_NUMERIC, LC_TIME};
static const int lc_mask[] = {LC_ALL_MASK,      LC_COLLATE_MASK,
			      LC_CTYPE_MASK,    LC_MONETARY_MASK,
			      LC_NUMERIC_MASK,  LC_TIME_MASK};
static const char *const lc_names[] = {"all",     "collate", "ctype",
				       "monetary", "numeric", "time",
				       nullptr};

/* The name of a category of the run's locale. */
static const char *run_locale_name(locale_t loc, int op)
{
	if (op != 0)
		return nl_langinfo_l(_NL_LOCALE_NAME(lc_cat[op]), loc);
	/* All categories: one name when they agree, else each of them as
	 * the C library writes a mixed locale. */
	const char *first = nl_langinfo_l(_NL_LOCALE_NAME(lc_cat[1]), loc);
	bool same = true;
	for (int i = 2; i < 6; ++i)
		same = same && std::strcmp(first, nl_langinfo_l(_NL_LOCALE_NAME(
								lc_cat[i]),
							loc)) == 0;
	if (same)
		return first;
	static thread_local char mixed[512];
	size_t at = 0;
	static const char *const lc_env[] = {
		nullptr,       "LC_COLLATE", "LC_CTYPE",
		"LC_MONETARY", "LC_NUMERIC", "LC_TIME"};
	for (int i = 1; i < 6 && at < sizeof(mixed); ++i) {
		int n = std::snprintf(mixed + at, sizeof(mixed) - at,
				      "%s%s=%s", i > 1 ? ";" : "", lc_env[i],
				      nl_langinfo_l(_NL_LOCALE_NAME(lc_cat[i]),
						    loc));
		if (n < 0)
			break;
		at += static_cast<size_t>(n);
	}
	return mixed;
}

int os_setlocale(lua_State *L)
{
	const char *name = luaL_optstring(L, 1, nullptr);
	int op = luaL_checkoption(L, 2, "all", lc_names);
	script_run *r = luacall_run(L);
	if (!r) {
		lua_pushnil(L); /* no run to confine the change to */
		return 1;
	}
	if (name) {
		locale_t nl = newlocale(lc_mask[op], name,
					r->locale ? r->locale : (locale_t)0);
		if (!nl) {
			lua_pushnil(L);
			return 1;
		}
		r->locale = nl; /* the old one, if any, became nl */
		uselocale(nl);
	}
	if (r->locale)
		lua_pushstring(L, run_locale_name(r->locale, op));
	else
		lua_pushstring(L, std::setlocale(lc_cat[op], nullptr));
	return 1;
}

void luacall_lib_run_end(lua_State *L)
{
	script_run *r = luacall_run(L);
	if (!r)
		return;
	r->deadline = std::chrono::steady_clock::time_point::max();
	r->seeded = false;
	if (r->locale) {
		uselocale(LC_GLOBAL_LOCALE);
		freelocale(r->locale);
		r->locale = nullptr;
	}
}
