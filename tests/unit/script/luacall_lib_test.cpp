/* The standard library functions remade for script runs: the same results
 * and errors as Lua's own, and a stop at the run's deadline. */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <string>

#include "script/luacall_lib.h"
#include "script/luacall_state.h"

namespace
{

/* A state with Lua's own libraries, or with ours over them. */
struct state {
	lua_State *L;
	script_run run;

	explicit state(bool ours) : L(luaL_newstate())
	{
		*static_cast<script_run **>(lua_getextraspace(L)) = &run;
		luaL_openlibs(L);
		if (ours)
			luacall_lib_open(L);
	}
	~state() { lua_close(L); }

	/* Every result of the chunk, or its error, as one text. */
	std::string eval(const std::string &chunk)
	{
		lua_settop(L, 0);
		if (luaL_loadstring(L, chunk.c_str()) != LUA_OK ||
		    lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
			return std::string("error: ") + lua_tostring(L, -1);
		std::string out;
		for (int i = 1; i <= lua_gettop(L); ++i) {
			out += luaL_tolstring(L, i, nullptr);
			lua_pop(L, 1);
			out += "|";
		}
		return out;
	}
};

TEST(LuacallLibTest, patterns_and_tables_behave_as_luas_own)
{
	const char *cases[] = {
		"return string.find('hello world', 'o w')",
		"return string.find('hello world', 'l+')",
		"return string.find('hello', 'l', -2)",
		"return string.find('hello', '', 10)",
		"return string.find('hello', '', 6)",
		"return string.find('a.b', '.', 1, true)",
		"return string.find('a\\0b', '\\0')",
		"return string.find('  key = value', '(%w+)%s*=%s*(%w+)')",
		"return string.match('2027-01-04', '(%d+)-(%d+)-(%d+)')",
		"return string.match('hello', '()ll()')",
		"return string.match('THE (quick) fox', '%((%a+)%)')",
		"return string.match('[[x]]', '%[(%b[])%]')",
		"return string.match('f(a(b)c)d', '%b()')",
		"return string.match('THE quick', '%f[%a]%a+', 4)",
		"return string.match('abc', '^(a)(b?)(x*)c$')",
		"return string.match('aaa', 'a-b')",
		"return string.match('aaab', 'a-b')",
		"return string.match('x=1, y=2', '(%a)=(%d)%s*,%s*%1')",
		"return string.match('abab', '(ab)%1')",
		"return string.match('hello', '[^%s]+')",
		"return string.match('a-z', '[a%-z]+')",
		"return string.match(']x', '[]]')",
		"return string.match('x', '%')",
		"return string.match('x', '[a')",
		"return string.match('x', '(x')",
		"return string.match('x', 'x)')",
		"return string.match('x', '%1')",
		"return string.match('x', '%b')",
		"return string.match('x', '%fx')",
		"return string.gsub('hello world', 'o', '0')",
		"return string.gsub('hello world', '(o)', '[%1%0%%]', 1)",
		"return string.gsub('abc', '', '-')",
		"return string.gsub('hello world', '%w+', {hello = 'HI'})",
		"return string.gsub('a1b2', '%d', function(d) return d * 2 end)",
		"return string.gsub('abc', '^a', 'x')",
		"return string.gsub('abc', 'b', '%2')",
		"return string.gsub('abc', 'b', '%x')",
		"return string.gsub('abc', 'b', {b = true})",
		"return string.gsub('abc', 'b', false)",
		"local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') "
		"do t[#t + 1] = k .. v end return table.concat(t, ';')",
		"local n = 0 for w in ('one two  three'):gmatch('%a*') do n = n + "
		"1 end return n",
		"return string.rep('ab', 3, ',')",
		"return string.rep('x', 0), string.rep('', 5), string.rep('x', -1)",
		"return string.rep('x', 1 << 40)",
		"return table.concat({1, 2, 'x', 3.5}, ', ')",
		"return table.concat({1, 2, 3}, '-', 2, 3)",
		"return table.concat({1, {}, 3})",
		"return table.concat({}, 'x', 1, 0)",
		"local t = {5, 2, 8, 1, 9, 3} table.sort(t) return "
		"table.concat(t, ' ')",
		"local t = {} for i = 1, 500 do t[i] = (i * 7919) % 1009 end "
		"table.sort(t, function(a, b) return a > b end) local ok = true "
		"for i = 2, 500 do ok = ok and t[i - 1] >= t[i] end return ok",
		"local t = {3, 1, 2} table.sort(t, function() return true end)",
		"local t = {'b', 'a', 1} table.sort(t)",
		"return table.concat(table.move({1, 2, 3}, 1, 3, 2), ',')",
		"return table.concat(table.move({1, 2, 3}, 2, 3, 1), ',')",
		"return table.concat(table.move({1, 2, 3}, 1, 3, 1, {}), ',')",
		"return table.move({}, -1, math.maxinteger, 1)",
		"return math.random(0)",
		"return math.random(3, 1)",
		"return math.random(1, 2, 3)",
		"return math.random(math.mininteger, math.maxinteger)",
		"return os.setlocale(nil, 'bogus')",
		"return os.setlocale('no_such_locale')",
	};
	state lua(false), ours(true);
	for (const char *c : cases) {
		std::string want = lua.eval(c);
		std::string got = ours.eval(c);
		if (want.rfind("error: ", 0) == 0) {
			/* The same message; Lua's names the C function
			 * differently when it is not the library's own. */
			EXPECT_EQ(got.substr(0, 7), "error: ") << c;
			EXPECT_NE(got.find(want.substr(want.rfind(' ') + 1)),
				  std::string::npos)
				<< c << "\n" << want << "\n" << got;
		} else {
			EXPECT_EQ(got, want) << c;
		}
	}
}

TEST(LuacallLibTest, random_is_each_states_own_and_repeatable)
{
	state a(true), b(true);
	const char *draw = "local t = {} for i = 1, 8 do t[i] = "
			   "math.random(1, 1 << 40) end return "
			   "table.concat(t, ',')";
	EXPECT_NE(a.eval(draw), b.eval(draw));
	std::string seeded = "math.randomseed(42) " + std::string(draw);
	EXPECT_EQ(a.eval(seeded), b.eval(seeded));
	EXPECT_EQ(a.eval("math.randomseed(7.0) return math.random(1 << 50)"),
		  a.eval("math.randomseed(7) return math.random(1 << 50)"));
	std::string f = a.eval("return math.random()");
	double v = std::stod(f);
	EXPECT_TRUE(v >= 0.0 && v < 1.0) << f;
}

TEST(LuacallLibTest, long_calls_stop_at_the_deadline)
{
	const char *cases[] = {
		"string.find(('a'):rep(5000), '.-.-.-.-b')",
		"(('a'):rep(40)):match(('a*'):rep(30) .. 'b')",
		"for _ in (('a'):rep(5000)):gmatch('.-.-.-.-b') do end",
		"(('a'):rep(5000)):gsub('.-.-.-.-b', 'x')",
		"table.move({}, 1, 1 << 50, 2)",
	};
	state ours(true);
	for (const char *c : cases) {
		ours.run.deadline = std::chrono::steady_clock::now() +
				    std::chrono::milliseconds(100);
		std::string got = ours.eval(c);
		EXPECT_NE(got.find("script time limit"), std::string::npos)
			<< c << ": " << got;
	}
	/* Past the deadline a protected call does not hide it: the next
	 * instruction of the run fails too. */
	ours.run.deadline = std::chrono::steady_clock::now();
	lua_sethook(ours.L, luacall_deadline_hook, LUA_MASKCOUNT, 1000);
	std::string got =
		ours.eval("pcall(string.find, ('a'):rep(5000), '.-.-.-.-b') "
			  "return 'after'");
	EXPECT_NE(got.find("script time limit"), std::string::npos) << got;
}

} // namespace
