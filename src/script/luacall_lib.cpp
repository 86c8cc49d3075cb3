/*
 * Script runner: standard library functions remade for script runs.
 *
 * The time limit is kept by an instruction hook, which never fires while
 * a C function runs: a pattern that backtracks (".-.-.-.-b" on a few
 * thousand bytes), a plain search that compares quadratically, a
 * string.rep of the empty string 2^50 times or a table.move over 2^50
 * slots would hold their thread for hours. The versions here behave as
 * Lua 5.3's own, with the same results and error messages, and look at
 * the run's deadline as they go. This file has the string library's
 * pattern functions and string.rep, and installs every replacement; the
 * table functions are in luacall_lib_table.cpp.
 *
 * math.random and os.setlocale reached the C library's process-wide
 * generator and locale; a run's own are in luacall_lib_run.cpp.
 */
#include <lua.hpp>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "script/luacall_lib.h"
#include "script/luacall_lib_internal.h"
#include "script/luacall_state.h"

/* ---- patterns --------------------------------------------------------- */

enum {
	MAXCCALLS = 200, /* recursion of the matcher */
	MAXCAPTURES = 32,
	CAP_UNFINISHED = -1,
	CAP_POSITION = -2,
};

static const char L_ESC = '%';
static const char *const SPECIALS = "^$*+?.([%-";

struct match_state {
	const char *src_init;
	const char *src_end;
	const char *p_end;
	lua_State *L;
	int matchdepth;
	unsigned steps;
	unsigned char level;
	struct {
		const char *init;
		ptrdiff_t len;
	} capture[MAXCAPTURES];
};

static unsigned char uchar(char c)
{
	return static_cast<unsigned char>(c);
}

static const char *match(match_state *ms, const char *s, const char *p);

static void step(match_state *ms)
{
	if (++ms->steps % CHECK_EVERY == 0)
		luacall_deadline_check(ms->L);
}

static int check_capture(match_state *ms, int l)
{
	l -= '1';
	if (l < 0 || l >= ms->level || ms->capture[l].len == CAP_UNFINISHED)
		return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
	return l;
}

static int capture_to_close(match_state *ms)
{
	int level = ms->level;
	for (level--; level >= 0; level--)
		if (ms->capture[level].len == CAP_UNFINISHED)
			return level;
	return luaL_error(ms->L, "invalid pattern capture");
}

static const char *class_end(match_state *ms, const char *p)
{
	switch (*p++) {
	case '%':
		if (p == ms->p_end)
			luaL_error(ms->L, "malformed pattern (ends with '%%')");
		return p + 1;
	case '[':
		if (*p == '^')
			p++;
		do { /* look for a ']' */
			if (p == ms->p_end)
				luaL_error(ms->L,
					   "malformed pattern (missing ']')");
			if (*(p++) == L_ESC && p < ms->p_end)
				p++; /* skip escapes (e.g. '%]') */
		} while (*p != ']');
		return p + 1;
	default:
		return p;
	}
}

static int match_class(int c, int cl)
{
	int res;
	switch (std::tolower(cl)) {
	case 'a': res = std::isalpha(c); break;
	case 'c': res = std::iscntrl(c); break;
	case 'd': res = std::isdigit(c); break;
	case 'g': res = std::isgraph(c); break;
	case 'l': res = std::islower(c); break;
	case 'p': res = std::ispunct(c); break;
	case 's': res = std::isspace(c); break;
	case 'u': res = std::isupper(c); break;
	case 'w': res = std::isalnum(c); break;
	case 'x': res = std::isxdigit(c); break;
	case 'z': res = (c == 0); break;
	default: return cl == c;
	}
	return std::islower(cl) ? res : !res;
}

static int match_bracket_class(int c, const char *p, const char *ec)
{
	int sig = 1;
	if (*(p + 1) == '^') {
		sig = 0;
		p++;
	}
	while (++p < ec) {
		if (*p == L_ESC) {
			p++;
			if (match_class(c, uchar(*p)))
				return sig;
		} else if (*(p + 1) == '-' && (p + 2 < ec)) {
			p += 2;
			if (uchar(*(p - 2)) <= c && c <= uchar(*p))
				return sig;
		} else if (uchar(*p) == c) {
			return sig;
		}
	}
	return !sig;
}

static int single_match(match_state *ms, const char *s, const char *p,
			const char *ep)
{
	if (s >= ms->src_end)
		return 0;
	int c = uchar(*s);
	switch (*p) {
	case '.': return 1;
	case '%': return match_class(c, uchar(*(p + 1)));
	case '[': return match_bracket_class(c, p, ep - 1);
	default: return uchar(*p) == c;
	}
}

static const char *match_balance(match_state *ms, const char *s,
				 const char *p)
{
	if (p >= ms->p_end - 1)
		luaL_error(ms->L,
			   "malformed pattern (missing arguments to '%%b')");
	if (s >= ms->src_end || *s != *p)
		return nullptr;
	int b = *p;
	int e = *(p + 1);
	int cont = 1;
	while (++s < ms->src_end) {
		if (*s == e) {
			if (--cont == 0)
				return s + 1;
		} else if (*s == b) {
			cont++;
		}
	}
	return nullptr;
}

static const char *max_expand(match_state *ms, const char *s, const char *p,
			      const char *ep)
{
	ptrdiff_t i = 0;
	while (single_match(ms, s + i, p, ep))
		i++;
	/* Try the most repetitions first, then one less each time. */
	while (i >= 0) {
		const char *res = match(ms, (s + i), ep + 1);
		if (res)
			return res;
		i--;
	}
	return nullptr;
}

static const char *min_expand(match_state *ms, const char *s, const char *p,
			      const char *ep)
{
	for (;;) {
		const char *res = match(ms, s, ep + 1);
		if (res)
			return res;
		if (!single_match(ms, s, p, ep))
			return nullptr;
		s++;
	}
}

static const char *start_capture(match_state *ms, const char *s,
				 const char *p, int what)
{
	int level = ms->level;
	if (level >= MAXCAPTURES)
		luaL_error(ms->L, "too many captures");
	ms->capture[level].init = s;
	ms->capture[level].len = what;
	ms->level = static_cast<unsigned char>(level + 1);
	const char *res = match(ms, s, p);
	if (!res)
		ms->level--;
	return res;
}

static const char *end_capture(match_state *ms, const char *s, const char *p)
{
	int l = capture_to_close(ms);
	ms->capture[l].len = s - ms->capture[l].init;
	const char *res = match(ms, s, p);
	if (!res)
		ms->capture[l].len = CAP_UNFINISHED;
	return res;
}

static const char *match_capture(match_state *ms, const char *s, int l)
{
	l = check_capture(ms, l);
	size_t len = static_cast<size_t>(ms->capture[l].len);
	if (static_cast<size_t>(ms->src_end - s) >= len &&
	    std::memcmp(ms->capture[l].init, s, len) == 0)
		return s + len;
	return nullptr;
}

static const char *match(match_state *ms, const char *s, const char *p)
{
	if (ms->matchdepth-- == 0)
		luaL_error(ms->L, "pattern too complex");
	step(ms);
init: /* tail calls of the pattern's rest loop here */
	if (p != ms->p_end) {
		switch (*p) {
		case '(':
			if (*(p + 1) == ')')
				s = start_capture(ms, s, p + 2, CAP_POSITION);
			else
				s = start_capture(ms, s, p + 1,
						  CAP_UNFINISHED);
			break;
		case ')':
			s = end_capture(ms, s, p + 1);
			break;
		case '$':
			if ((p + 1) != ms->p_end)
				goto dflt;
			s = (s == ms->src_end) ? s : nullptr;
			break;
		case '%':
			switch (*(p + 1)) {
			case 'b':
				s = match_balance(ms, s, p + 2);
				if (s) {
					p += 4;
					goto init;
				}
				break;
			case 'f': {
				p += 2;
				if (*p != '[')
					luaL_error(ms->L,
						   "missing '[' after '%%f' in "
						   "pattern");
				const char *ep = class_end(ms, p);
				char previous =
					(s == ms->src_init) ? '\0' : *(s - 1);
				char here = s < ms->src_end ? *s : '\0';
				if (!match_bracket_class(uchar(previous), p,
							 ep - 1) &&
				    match_bracket_class(uchar(here), p,
							ep - 1)) {
					p = ep;
					goto init;
				}
				s = nullptr;
				break;
			}
			case '0': case '1': case '2': case '3': case '4':
			case '5': case '6': case '7': case '8': case '9':
				s = match_capture(ms, s, uchar(*(p + 1)));
				if (s) {
					p += 2;
					goto init;
				}
				break;
			default:
				goto dflt;
			}
			break;
		default:
		dflt: {
			const char *ep = class_end(ms, p);
			if (!single_match(ms, s, p, ep)) {
				if (*ep == '*' || *ep == '?' || *ep == '-') {
					p = ep + 1;
					goto init;
				}
				s = nullptr;
			} else {
				switch (*ep) {
				case '?': {
					const char *res =
						match(ms, s + 1, ep + 1);
					if (res) {
						s = res;
					} else {
						p = ep + 1;
						goto init;
					}
					break;
				}
				case '+':
					s++;
					s = max_expand(ms, s, p, ep);
					break;
				case '*':
					s = max_expand(ms, s, p, ep);
					break;
				case '-':
					s = min_expand(ms, s, p, ep);
					break;
				default:
					s++;
					p = ep;
					step(ms);
					goto init;
				}
			}
			break;
		}
		}
	}
	ms->matchdepth++;
	return s;
}

static void push_onecapture(match_state *ms, int i, const char *s,
			    const char *e)
{
	if (i >= ms->level) {
		if (i != 0)
			luaL_error(ms->L, "invalid capture index %%%d", i + 1);
		lua_pushlstring(ms->L, s, static_cast<size_t>(e - s));
		return;
	}
	ptrdiff_t l = ms->capture[i].len;
	if (l == CAP_UNFINISHED)
		luaL_error(ms->L, "unfinished capture");
	if (l == CAP_POSITION)
		lua_pushinteger(ms->L,
				(ms->capture[i].init - ms->src_init) + 1);
	else
		lua_pushlstring(ms->L, ms->capture[i].init,
				static_cast<size_t>(l));
}

static int push_captures(match_state *ms, const char *s, const char *e)
{
	int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
	luaL_checkstack(ms->L, nlevels, "too many captures");
	for (int i = 0; i < nlevels; i++)
		push_onecapture(ms, i, s, e);
	return nlevels;
}

/* Whether the pattern has no special characters (NULs included). */
static bool no_specials(const char *p, size_t l)
{
	size_t upto = 0;
	do {
		if (std::strpbrk(p + upto, SPECIALS))
			return false;
		upto += std::strlen(p + upto) + 1;
	} while (upto <= l);
	return true;
}

static void prep_state(match_state *ms, lua_State *L, const char *s,
		       size_t ls, const char *p, size_t lp)
{
	ms->L = L;
	ms->matchdepth = MAXCCALLS;
	ms->steps = 0;
	ms->src_init = s;
	ms->src_end = s + ls;
	ms->p_end = p + lp;
}

static lua_Integer posrelat(lua_Integer pos, size_t len)
{
	if (pos >= 0)
		return pos;
	if (0u - static_cast<size_t>(pos) > len)
		return 0;
	return static_cast<lua_Integer>(len) + pos + 1;
}

static int str_find_aux(lua_State *L, bool find)
{
	size_t ls, lp;
	const char *s = luaL_checklstring(L, 1, &ls);
	const char *p = luaL_checklstring(L, 2, &lp);
	lua_Integer init = posrelat(luaL_optinteger(L, 3, 1), ls);
	if (init < 1) {
		init = 1;
	} else if (init > static_cast<lua_Integer>(ls) + 1) {
		lua_pushnil(L);
		return 1;
	}
	if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
		/* A plain search in linear time (glibc's memmem). */
		const void *s2 = memmem(s + init - 1, ls - (size_t)init + 1,
					p, lp);
		if (s2) {
			const char *at = static_cast<const char *>(s2);
			lua_pushinteger(L, (at - s) + 1);
			lua_pushinteger(L, (at - s) + (lua_Integer)lp);
			return 2;
		}
		lua_pushnil(L);
		return 1;
	}
	match_state ms;
	const char *s1 = s + init - 1;
	bool anchor = (*p == '^');
	if (anchor) {
		p++;
		lp--;
	}
	prep_state(&ms, L, s, ls, p, lp);
	do {
		ms.level = 0;
		const char *res = match(&ms, s1, p);
		if (res) {
			if (find) {
				lua_pushinteger(L, (s1 - s) + 1);
				lua_pushinteger(L, res - s);
				return push_captures(&ms, nullptr, nullptr) +
				       2;
			}
			return push_captures(&ms, s1, res);
		}
	} while (s1++ < ms.src_end && !anchor);
	lua_pushnil(L);
	return 1;
}

static int str_find(lua_State *L)
{
	return str_find_aux(L, true);
}

static int str_match(lua_State *L)
{
	return str_find_aux(L, false);
}

struct gmatch_state {
	const char *src;
	const char *p;
	const char *lastmatch;
	match_state ms;
};

static int gmatch_aux(lua_State *L)
{
	auto *gm = static_cast<gmatch_state *>(
		lua_touserdata(L, lua_upvalueindex(3)));
	gm->ms.L = L;
	for (const char *src = gm->src; src <= gm->ms.src_end; src++) {
		gm->ms.level = 0;
		const char *e = match(&gm->ms, src, gm->p);
		if (e && e != gm->lastmatch) {
			gm->src = gm->lastmatch = e;
			return push_captures(&gm->ms, src, e);
		}
	}
	return 0;
}

static int str_gmatch(lua_State *L)
{
	size_t ls, lp;
	const char *s = luaL_checklstring(L, 1, &ls);
	const char *p = luaL_checklstring(L, 2, &lp);
	lua_settop(L, 2); /* the closure keeps both strings alive */
	auto *gm = static_cast<gmatch_state *>(
		lua_newuserdata(L, sizeof(gmatch_state)));
	prep_state(&gm->ms, L, s, ls, p, lp);
	gm->src = s;
	gm->p = p;
	gm->lastmatch = nullptr;
	lua_pushcclosure(L, gmatch_aux, 3);
	return 1;
}

static void add_s(match_state *ms, luaL_Buffer *b, const char *s,
		  const char *e)
{
	size_t l;
	lua_State *L = ms->L;
	const char *news = lua_tolstring(L, 3, &l);
	for (size_t i = 0; i < l; i++) {
		if (news[i] != L_ESC) {
			luaL_addchar(b, news[i]);
			continue;
		}
		i++; /* skip the escape */
		if (!std::isdigit(uchar(news[i]))) {
			if (news[i] != L_ESC)
				luaL_error(L,
					   "invalid use of '%c' in replacement "
					   "string",
					   L_ESC);
			luaL_addchar(b, news[i]);
		} else if (news[i] == '0') {
			luaL_addlstring(b, s, static_cast<size_t>(e - s));
		} else {
			push_onecapture(ms, news[i] - '1', s, e);
			luaL_tolstring(L, -1, nullptr);
			lua_remove(L, -2);
			luaL_addvalue(b);
		}
	}
}

static void add_value(match_state *ms, luaL_Buffer *b, const char *s,
		      const char *e, int tr)
{
	lua_State *L = ms->L;
	switch (tr) {
	case LUA_TFUNCTION: {
		lua_pushvalue(L, 3);
		int n = push_captures(ms, s, e);
		lua_call(L, n, 1);
		break;
	}
	case LUA_TTABLE:
		push_onecapture(ms, 0, s, e);
		lua_gettable(L, 3);
		break;
	default: /* a number or a string */
		add_s(ms, b, s, e);
		return;
	}
	if (!lua_toboolean(L, -1)) { /* nil or false: keep the text */
		lua_pop(L, 1);
		lua_pushlstring(L, s, static_cast<size_t>(e - s));
	} else if (!lua_isstring(L, -1)) {
		luaL_error(L, "invalid replacement value (a %s)",
			   luaL_typename(L, -1));
	}
	luaL_addvalue(b);
}

static int str_gsub(lua_State *L)
{
	size_t srcl, lp;
	const char *src = luaL_checklstring(L, 1, &srcl);
	const char *p = luaL_checklstring(L, 2, &lp);
	const char *lastmatch = nullptr;
	int tr = lua_type(L, 3);
	lua_Integer max_s = luaL_optinteger(L, 4, (lua_Integer)srcl + 1);
	bool anchor = (*p == '^');
	lua_Integer n = 0;
	match_state ms;
	luaL_Buffer b;
	luaL_argcheck(L,
		      tr == LUA_TNUMBER || tr == LUA_TSTRING ||
			      tr == LUA_TFUNCTION || tr == LUA_TTABLE,
		      3, "string/function/table expected");
	luaL_buffinit(L, &b);
	if (anchor) {
		p++;
		lp--;
	}
	prep_state(&ms, L, src, srcl, p, lp);
	while (n < max_s) {
		ms.level = 0;
		const char *e = match(&ms, src, p);
		if (e && e != lastmatch) {
			n++;
			add_value(&ms, &b, src, e, tr);
			src = lastmatch = e;
		} else if (src < ms.src_end) {
			luaL_addchar(&b, *src++);
		} else {
			break;
		}
		if (anchor)
			break;
	}
	luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
	luaL_pushresult(&b);
	lua_pushinteger(L, n);
	return 2;
}

/* Lua 5.3 caps a repeated string at INT_MAX bytes. */
static const size_t MAXSIZE = static_cast<size_t>(INT_MAX);

static int str_rep(lua_State *L)
{
	size_t l, lsep;
	const char *s = luaL_checklstring(L, 1, &l);
	lua_Integer n = luaL_checkinteger(L, 2);
	const char *sep = luaL_optlstring(L, 3, "", &lsep);
	if (n <= 0 || l + lsep == 0) {
		/* Nothing repeated any number of times is nothing: Lua's own
		 * copied it n times. */
		lua_pushliteral(L, "");
		return 1;
	}
	if (l + lsep < l || l + lsep > MAXSIZE / static_cast<size_t>(n))
		return luaL_error(L, "resulting string too large");
	const size_t total = static_cast<size_t>(n) * l +
			     static_cast<size_t>(n - 1) * lsep;
	luaL_Buffer b;
	char *p = luaL_buffinitsize(L, &b, total);
	for (lua_Integer i = 1; i < n; ++i) {
		std::memcpy(p, s, l);
		p += l;
		if (lsep > 0) {
			std::memcpy(p, sep, lsep);
			p += lsep;
		}
		if ((i & 0xffff) == 0)
			luacall_deadline_check(L);
	}
	std::memcpy(p, s, l);
	luaL_pushresultsize(&b, total);
	return 1;
}

/* ---- installing ------------------------------------------------------- */

static void replace(lua_State *L, const char *lib,
		    std::initializer_list<luaL_Reg> fns)
{
	if (lua_getglobal(L, lib) == LUA_TTABLE) {
		for (const luaL_Reg &f : fns) {
			lua_pushcfunction(L, f.func);
			lua_setfield(L, -2, f.name);
		}
	}
	lua_pop(L, 1);
}

void luacall_lib_open(lua_State *L)
{
	replace(L, LUA_STRLIBNAME,
		{{"find", str_find},
		 {"match", str_match},
		 {"gmatch", str_gmatch},
		 {"gsub", str_gsub},
		 {"rep", str_rep}});
	replace(L, LUA_TABLIBNAME,
		{{"concat", tab_concat}, {"move", tab_move}, {"sort", tab_sort}});
	replace(L, LUA_MATHLIBNAME,
		{{"random", math_random}, {"randomseed", math_randomseed}});
	replace(L, LUA_OSLIBNAME, {{"setlocale", os_setlocale}});
}
