/*
 * The scripts' pattern functions against Lua's own: an input is an
 * operation byte, a pattern, a NUL byte and the subject. Both must give
 * the same results or the same error. Ours runs first under a short
 * deadline; an input that it stops there (a pattern that backtracks for
 * ever) is not given to Lua's, which would not stop.
 */
#include <lua.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "script/luacall_lib.h"
#include "script/luacall_state.h"

namespace
{

struct state {
	lua_State *L = luaL_newstate();
	script_run run;

	explicit state(bool ours)
	{
		*static_cast<script_run **>(lua_getextraspace(L)) = &run;
		luaL_openlibs(L);
		if (ours)
			luacall_lib_open(L);
	}
	~state() { lua_close(L); }
};

const char *const ops[] = {
	"return string.find(s, p)",
	"return string.find(s, p, 2)",
	"return string.find(s, p, 1, true)",
	"return string.match(s, p)",
	"return string.match(s, p, -3)",
	"return string.gsub(s, p, '<%0>')",
	"return string.gsub(s, p, '%1', 2)",
	"return string.gsub(s, p, function(a) return a and #a end)",
	"local t = {} for a, b in string.gmatch(s, p) do t[#t + 1] = "
	"tostring(a) .. '/' .. tostring(b) if #t > 100 then break end end "
	"return table.concat(t, ' ')",
};

std::string eval(state &st, const char *op, const std::string &s,
		 const std::string &p)
{
	lua_State *L = st.L;
	lua_settop(L, 0);
	lua_pushlstring(L, s.data(), s.size());
	lua_setglobal(L, "s");
	lua_pushlstring(L, p.data(), p.size());
	lua_setglobal(L, "p");
	std::string out;
	if (luaL_loadstring(L, op) != LUA_OK ||
	    lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
		size_t n = 0;
		const char *e = lua_tolstring(L, -1, &n);
		out = "error: ";
		/* The message without the name of the function in it. */
		std::string msg(e ? e : "", n);
		size_t at = msg.find(')');
		out += at == std::string::npos ? msg : msg.substr(at + 1);
		return out;
	}
	for (int i = 1; i <= lua_gettop(L); ++i) {
		size_t n = 0;
		const char *v = luaL_tolstring(L, i, &n);
		out.append(v, n);
		lua_pop(L, 1);
		out += '|';
	}
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static state lua(false), ours(true);
	if (size < 2)
		return 0;
	const char *op = ops[data[0] % (sizeof(ops) / sizeof(ops[0]))];
	const char *text = reinterpret_cast<const char *>(data + 1);
	const void *nul = memchr(text, 0, size - 1);
	if (!nul)
		return 0;
	const std::string p(text, static_cast<const char *>(nul) - text);
	const std::string s(static_cast<const char *>(nul) + 1,
			    size - 2 - p.size());
	ours.run.deadline = std::chrono::steady_clock::now() +
			    std::chrono::milliseconds(50);
	std::string got = eval(ours, op, s, p);
	ours.run.deadline = std::chrono::steady_clock::time_point::max();
	lua_sethook(ours.L, nullptr, 0, 0);
	if (got.find("script time limit") != std::string::npos)
		return 0;
	std::string want = eval(lua, op, s, p);
	if (got != want) {
		fprintf(stderr, "op %s\npattern [%s]\nsubject [%s]\nours  %s\n"
				"lua's %s\n",
			op, p.c_str(), s.c_str(), got.c_str(), want.c_str());
		abort();
	}
	return 0;
}
