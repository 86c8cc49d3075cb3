/*
 * Script runner: standard library functions remade for script runs.
 *
 * The time limit is kept by an instruction hook, which never fires while
 * a C function runs: a pattern that backtracks (".-.-.-.-b" on a few
 * thousand bytes), a plain search that compares quadratically, a
 * string.rep of the empty string 2^50 times or a table.move over 2^50
 * slots would hold their thread for hours. The versions here behave as
 * Lua 5.3's own, with the same results and error messages, and look at
 * the run's deadline as they go.
 *
 * math.random and os.setlocale reached the C library's process-wide
 * generator and locale, so one run's seed or locale was every later
 * run's, on every thread. Here each run draws from a generator of its own,
 * seeded unpredictably unless the run seeds it, and a locale a run asks
 * for is its thread's until the run ends.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <cctype>
#include <climits>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <langinfo.h>
#include <time.h>
#include <unistd.h>
#include <locale.h>
#include <sys/random.h>

#include "script/luacall_lib.h"
#include "script/luacall_state.h"

/* ---- patterns --------------------------------------------------------- */

enum {
	MAXCCALLS = 200, /* recursion of the matcher */
	MAXCAPTURES = 32,
	CAP_UNFINISHED = -1,
	CAP_POSITION = -2,
	CHECK_EVERY = 1024, /* matcher steps between looks at the clock */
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

/* ---- tables ----------------------------------------------------------- */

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

static int tab_concat(lua_State *L)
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

static int tab_move(lua_State *L)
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

static unsigned sort_random(void);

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

static int tab_sort(lua_State *L)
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

static unsigned sort_random(void)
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

static int math_random(lua_State *L)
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

static int math_randomseed(lua_State *L)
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

static int os_setlocale(lua_State *L)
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
