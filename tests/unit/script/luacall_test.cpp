/* Script runner: answers on the main loop, many requesting threads, and the
 * lifetime of the argument a request carries. */
#include <re.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cxx/json.h"
#include "call/call_script.h"
#include "script/luacall.h"
#include "websocket/websock_script.h"
#include "script/luacall_watch.h"
#include "script/memstore.h"

namespace fs = std::filesystem;

namespace
{

class LuacallTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/luacall-test-XXXXXX";
		dir = mkdtemp(tmpl);
		old = fs::current_path();
		fs::create_directories(dir / "lua");
		write("/answer", "return '{\"a\":1}'");
		write("/two", "return 7, '{}'");
		write("/number", "return 42");
		write("/spin", "while true do end");
		write("/echo", "return jsonstr");
		/* Ways out of the time limit that scripts must not have. */
		write("/esc_pcall", "while true do pcall(function() "
				    "while true do end end) end");
		write("/esc_xpcall",
		      "while true do xpcall(function() while true do end "
		      "end, function() while true do end end) end");
		write("/esc_load", "while true do load(function() "
				   "while true do end end) end");
		write("/esc_coroutine",
		      "while true do coroutine.resume(coroutine.create("
		      "function() while true do end end)) end");
		write("/esc_sethook", "if debug.sethook then "
				      "debug.sethook() end while true do end");
		write("/esc_gc", "setmetatable({}, {__gc = function() "
				 "while true do end end}) collectgarbage() "
				 "return 'x'");
		write("/esc_filegc",
		      "local mt = getmetatable(io.stdout) "
		      "if type(mt) == 'table' then mt.__gc = function() "
		      "while true do end end end "
		      "local f = io.open('/dev/null') f = nil "
		      "collectgarbage() return 'x'");
		write("/esc_debugmt",
		      "local ok = pcall(function() local mt = "
		      "debug.getregistry()['FILE*'] mt.__gc = function() "
		      "while true do end end io.open('/dev/null') "
		      "collectgarbage() end) return 'x'");
		write("/bigstring",
		      "local s = string.rep('x', 1 << 30) return #s");
		write("/bigtable", "local t = {} for i = 1, 1e9 do t[i] = i "
				   "end return 'x'");
		write("/smallstring", "return #string.rep('x', 1 << 20)");
		write("/nap", "local t = os.time() + 1 "
			      "while os.time() < t do end return '{}'");
		/* Reports what an earlier run may have left behind, then
		 * leaves some of it: a global, a change to a library, a
		 * metatable. */
		write("/leftover",
		      "local r = tostring(left) .. tostring(string.extra) .. "
		      "tostring(getmetatable('').__index == string) .. "
		      "tostring(io ~= nil and os ~= nil and get_calls ~= nil) "
		      ".. querystr\n"
		      "left = 1; string.extra = 2; "
		      "getmetatable('').__index = {}\n"
		      "return r");
		/* Byte strings through the store: NUL bytes in keys and
		 * values, lists too; "a\0b" and "a" are two keys. */
		write("/store_bytes",
		      "local r = {}\n"
		      "local function add(v) r[#r + 1] = tostring(v) end\n"
		      "add(redis_cmd_set('SET', 'a\\0b', 'x\\0y'))\n"
		      "add(redis_cmd_set('SET', 'a', 'plain'))\n"
		      "add(redis_cmd_get('GET', 'a\\0b') == 'x\\0y')\n"
		      "add(redis_cmd_get('GET', 'a') == 'plain')\n"
		      "add(redis_cmd_set('RPUSH', 'l\\0', '1\\0'))\n"
		      "add(redis_cmd_set('LPUSH', 'l\\0', '\\0z'))\n"
		      "add(redis_cmd_get('GET', 'l') == nil)\n"
		      "add(redis_cmd_get('LPOP', 'l\\0') == '\\0z')\n"
		      "add(redis_cmd_get('RPOP', 'l\\0') == '1\\0')\n"
		      "add(redis_cmd_get('DEL', 'a\\0b'))\n"
		      "add(redis_cmd_get('GET', 'a'))\n"
		      "redis_cmd_get('DEL', 'a')\n"
		      "return table.concat(r, ',')");
		/* Keys and values at and just over the limits of 8 and 16
		 * bytes. */
		write("/store_limits",
		      "local r = {}\n"
		      "local k, v = ('k'):rep(8), ('v'):rep(16)\n"
		      "for _, c in ipairs({'SET', 'RPUSH', 'LPUSH'}) do\n"
		      "  r[#r + 1] = redis_cmd_set(c, k .. 'k', 'v')\n"
		      "  r[#r + 1] = redis_cmd_set(c, 'k', v .. 'v')\n"
		      "  r[#r + 1] = redis_cmd_set(c, k, v)\n"
		      "  r[#r + 1] = #redis_cmd_get('POP', k)\n"
		      "end\n"
		      "r[#r + 1] = tostring((redis_cmd_get('GET', k .. 'k')))\n"
		      "r[#r + 1] = tostring((redis_cmd_get('GET', 'k')))\n"
		      "return table.concat(r, ',')");
		/* Two copies of a big stored value, more than the script's
		 * memory holds. */
		write("/store_twice", "local a = redis_cmd_get('GET', 'big') "
				      "local b = redis_cmd_get('GET', 'big') "
				      "return #a + #b");
		fs::current_path(dir);
		ASSERT_EQ(0, libre_init());
		luacall_init();
		websock_script_register();
		call_script_register();
	}

	static void TearDownTestSuite()
	{
		luacall_destroy();
		libre_close();
		fs::current_path(old);
		fs::remove_all(dir);
	}

	static void write(const char *path, const char *src)
	{
		std::ofstream(dir / ("lua" + std::string(path) + ".lua"))
			<< src;
	}

	/* Run the main loop until stop() or the watchdog fires. */
	static void run_loop(unsigned ms)
	{
		struct tmr watchdog;
		tmr_init(&watchdog);
		tmr_start(
			&watchdog, ms, [](void *) { re_cancel(); }, nullptr);
		re_main(nullptr);
		tmr_cancel(&watchdog);
	}

	static inline fs::path dir, old;
};

struct seen {
	int err = -1;
	int id = -100;
	long long a = -1;
	size_t count = 0;
	bool dict = false;
};

TEST_F(LuacallTest, GetReturnsOneValueOnly)
{
	char *text = nullptr;
	EXPECT_EQ(0, lua_get(&text, "/answer", "{}"));
	EXPECT_STREQ("{\"a\":1}", text);
	text = static_cast<char *>(mem_deref(text));
	EXPECT_EQ(0, lua_get(&text, "/number", "{}"));
	EXPECT_STREQ("42", text);
	text = static_cast<char *>(mem_deref(text));
	EXPECT_EQ(1, lua_get(&text, "/two", "{}"));
	EXPECT_EQ(nullptr, text);
	EXPECT_EQ(1, lua_get(&text, "/nope", "{}"));
	EXPECT_EQ(nullptr, text);
}

TEST_F(LuacallTest, GetStopsRunawayScript)
{
	luacall_set_timeout_ms(200);
	char *text = nullptr;
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(1, lua_get(&text, "/spin", "{}"));
	auto took = std::chrono::steady_clock::now() - t0;
	EXPECT_LT(took, std::chrono::seconds(3));
	luacall_set_timeout_ms(30000);
}

/* Run lua_get on a thread of its own; a run that never ends fails the test
 * and takes the process with it, as nothing can stop that thread. */
static std::string get_text(const char *path);

/* luacall_configure() with a JSON text, nullptr for the defaults. */
static void configure(const char *json)
{
	struct odict *o = nullptr;
	if (json) {
		ASSERT_EQ(0, cxx::json_decode_object(&o, json));
	}
	luacall_configure(o);
	mem_deref(o);
}

TEST_F(LuacallTest, StoreKeepsByteStrings)
{
	EXPECT_EQ("0,0,true,true,0,0,true,true,true,,plain",
		  get_text("/store_bytes"));
}

TEST_F(LuacallTest, StoreRefusesKeysAndValuesOverTheLimits)
{
	configure("{\"store_key_max\":8,\"store_value_max\":16}");
	EXPECT_EQ("12,12,0,16,12,12,0,16,12,12,0,16,nil,nil",
		  get_text("/store_limits"));
	configure(nullptr);
}

static int get_bounded(const char *path, char **textp);

/* A stored value too big for what is left of the script's memory fails
 * the script, and the store's copy of it is released (LSan checks). */
TEST_F(LuacallTest, StoreValueOverScriptMemoryFailsTheScript)
{
	const std::string big(1u << 20, 'x');
	ASSERT_EQ(0, memstore_key_set("big", big.c_str()));
	luacall_set_limits(3u << 19, 64, 8);
	char *text = nullptr;
	EXPECT_EQ(1, get_bounded("/store_twice", &text));
	EXPECT_EQ(nullptr, text);
	luacall_set_limits(64u << 20, 64, 8);
	EXPECT_EQ("2097152", get_text("/store_twice"));
	EXPECT_EQ(0, memstore_delete("big"));
}

static int get_bounded(const char *path, char **textp)
{
	std::atomic<int> result{-2};
	std::thread t([&] {
		result = lua_get(textp, path, "{}");
		result.notify_all();
	});
	for (int i = 0; i < 300 && result == -2; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	if (result == -2) {
		ADD_FAILURE() << path << " held its thread past the limit";
		std::fflush(nullptr);
		std::_Exit(1);
	}
	t.join();
	return result;
}

TEST_F(LuacallTest, NoEscapeFromTheTimeLimit)
{
	luacall_set_timeout_ms(300);
	for (const char *path :
	     {"/esc_xpcall", "/esc_pcall", "/esc_load", "/esc_coroutine",
	      "/esc_sethook", "/esc_gc", "/esc_filegc", "/esc_debugmt"}) {
		char *text = nullptr;
		int r = get_bounded(path, &text);
		/* Stopped, or refused what would have let it escape. */
		EXPECT_TRUE(r == 1 || (r == 0 && text && !strcmp(text, "x")))
			<< path << " " << r;
		mem_deref(text);
	}
	luacall_set_timeout_ms(30000);
}

TEST_F(LuacallTest, MemoryCeilingFailsTheScriptAlone)
{
	luacall_set_limits(64u << 20, 64, 8);
	for (const char *path : {"/bigstring", "/bigtable"}) {
		char *text = nullptr;
		EXPECT_EQ(1, get_bounded(path, &text)) << path;
		EXPECT_EQ(nullptr, text);
	}
	char *text = nullptr;
	EXPECT_EQ(0, get_bounded("/smallstring", &text));
	EXPECT_STREQ("1048576", text);
	mem_deref(text);
}

static void record_handler(int err, const struct odict *dict, void *arg)
{
	auto *s = static_cast<seen *>(arg);
	s->err = err;
	s->dict = dict != nullptr;
	if (dict) {
		const struct odict_entry *e = odict_lookup(dict, "a");
		s->a = e && e->type == ODICT_INT ? e->u.integer : -1;
		s->count = odict_count(dict, false);
	}
	re_cancel();
}

TEST_F(LuacallTest, RequestAnswersOnMainLoop)
{
	seen s;
	ASSERT_EQ(0, lua_request("/answer", record_handler, &s, false, "{}"));
	run_loop(5000);
	EXPECT_EQ(0, s.err);
	EXPECT_EQ(1, s.a);

	s = {};
	ASSERT_EQ(0, lua_request("/nope", record_handler, &s, false, "{}"));
	run_loop(5000);
	EXPECT_EQ(EINVAL, s.err);
	EXPECT_FALSE(s.dict);

	s = {};
	ASSERT_EQ(0, lua_request("/number", record_handler, &s, false, "{}"));
	run_loop(5000);
	EXPECT_EQ(EBADMSG, s.err); /* 42 is text, but no JSON object */
}

/* Without an argument the handler sees the script's integer result. */
static int last_id;
static void int_handler(int err, const struct odict *dict, void *arg)
{
	EXPECT_EQ(0, err);
	ASSERT_NE(nullptr, dict);
	EXPECT_EQ(0u, odict_count(dict, false));
	last_id = *static_cast<int *>(arg);
	re_cancel();
}

TEST_F(LuacallTest, TwoValuesGiveTheInteger)
{
	last_id = 0;
	ASSERT_EQ(0, lua_request("/two", int_handler, nullptr, false, "{}"));
	run_loop(5000);
	EXPECT_EQ(7, last_id);
}

/* Requests from many loop threads at once: every answer arrives exactly
 * once, on the main thread. */
static std::atomic<int> answered;
static std::thread::id main_id;
static int expected_total;
static void count_handler(int err, const struct odict *dict, void *arg)
{
	EXPECT_EQ(0, err);
	EXPECT_EQ(main_id, std::this_thread::get_id());
	auto n = reinterpret_cast<intptr_t>(arg);
	const struct odict_entry *e = dict ? odict_lookup(dict, "n") : nullptr;
	EXPECT_TRUE(e && e->type == ODICT_INT && e->u.integer == n);
	if (++answered == expected_total)
		re_cancel();
}

TEST_F(LuacallTest, ManyThreadsRequestAtOnce)
{
	constexpr int threads = 8, each = 50;
	answered = 0;
	expected_total = threads * each;
	main_id = std::this_thread::get_id();
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; ++t) {
		ts.emplace_back([t] {
			ASSERT_EQ(0, re_thread_init());
			for (int i = 0; i < each; ++i) {
				intptr_t n = t * 1000 + i + 1;
				lua_request("/echo", count_handler,
					    reinterpret_cast<void *>(n), false,
					    "{\"n\":%d}", (int)n);
			}
			/* Their reaping timers live on this loop. */
			luacall_close_loop();
			re_thread_close();
		});
	}
	run_loop(30000);
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(expected_total, answered.load());
}

/* Requests made while deferred (nested, as a batch inside a batch) are all
 * run once the outermost defer ends; an unmatched end does nothing. */
TEST_F(LuacallTest, DeferredRequestsAllRunAfterTheBatch)
{
	answered = 0;
	expected_total = 40;
	main_id = std::this_thread::get_id();
	luacall_defer(false);
	luacall_defer(true);
	for (intptr_t n = 1; n <= 20; ++n)
		ASSERT_EQ(0, lua_request("/echo", count_handler,
					 reinterpret_cast<void *>(n), false,
					 "{\"n\":%d}", (int)n));
	luacall_defer(true);
	for (intptr_t n = 21; n <= 40; ++n)
		ASSERT_EQ(0, lua_request("/echo", count_handler,
					 reinterpret_cast<void *>(n), false,
					 "{\"n\":%d}", (int)n));
	luacall_defer(false);
	luacall_defer(false);
	run_loop(10000);
	EXPECT_EQ(40, answered.load());
}

/* aref: the caller may drop its reference at once; the argument lives until
 * the answer has been handled and the request reaped. */
static int freed;
static bool alive_in_handler;
static void obj_destructor(void *)
{
	++freed;
}
static void aref_handler(int err, const struct odict *, void *arg)
{
	EXPECT_EQ(0, err);
	alive_in_handler = freed == 0 && mem_nrefs(arg) >= 1;
}

TEST_F(LuacallTest, ArefKeepsArgumentAlive)
{
	freed = 0;
	alive_in_handler = false;
	void *obj = mem_zalloc(16, obj_destructor);
	ASSERT_EQ(0, lua_request("/answer", aref_handler, obj, true, "{}"));
	mem_deref(obj);
	EXPECT_EQ(0, freed);
	run_loop(2500); /* answer, then the one-second reaping tick */
	EXPECT_TRUE(alive_in_handler);
	EXPECT_EQ(1, freed);
}

/* Every run starts from the same state: nothing of an earlier run on the
 * same thread, the libraries and the switch's functions all there. */
TEST_F(LuacallTest, EachRunStartsFresh)
{
	/* Enough runs for the script to be kept, loaded, in the base. */
	for (const char *req : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
		char *text = nullptr;
		EXPECT_EQ(0, lua_get(&text, "/leftover", "%s", req));
		EXPECT_EQ(std::string("nilniltruetrue") + req,
			  text ? text : "");
		mem_deref(text);
	}
}

static std::string get_text(const char *path)
{
	char *text = nullptr;
	std::string out = lua_get(&text, path, "{}") == 0 && text ? text : "?";
	mem_deref(text);
	return out;
}

/* A changed script runs as changed, even when kept compiled and edited
 * within a second to the same length, and with its old times put back. */
TEST_F(LuacallTest, EditedScriptRunsAsEdited)
{
	write("/edit", "return 'one'");
	EXPECT_EQ("one", get_text("/edit"));
	std::this_thread::sleep_for(std::chrono::milliseconds(2100));
	EXPECT_EQ("one", get_text("/edit")); /* now kept compiled */
	EXPECT_EQ("one", get_text("/edit"));

	const fs::path file = dir / "lua" / "edit.lua";
	struct stat before;
	ASSERT_EQ(0, stat(file.c_str(), &before));
	write("/edit", "return 'two'");
	EXPECT_EQ("two", get_text("/edit"));

	std::this_thread::sleep_for(std::chrono::milliseconds(2100));
	EXPECT_EQ("two", get_text("/edit"));
	write("/edit", "return 'six'");
	struct timespec times[2] = {before.st_atim, before.st_mtim};
	ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
	EXPECT_EQ("six", get_text("/edit"));

	fs::remove(file);
	EXPECT_EQ("?", get_text("/edit"));
}

/* Compiled scripts are kept until the tree's watcher reports a change: a
 * script replaced by a rename, and a script in a directory made after the
 * watching began, edited after it was kept. */
TEST_F(LuacallTest, WatchedTreeChangesTakeEffect)
{
	write("/renamed", "return 'old'");
	/* Compiled, then kept compiled, then kept loaded in the base. */
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ("old", get_text("/renamed"));
	ASSERT_NE(0u, luacall_watch_gen());
	write("/renamed_next", "return 'new'");
	fs::rename(dir / "lua" / "renamed_next.lua",
		   dir / "lua" / "renamed.lua");
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ("new", get_text("/renamed"));

	fs::create_directories(dir / "lua" / "fresh" / "deeper");
	write("/fresh/deeper/x", "return 'x1'");
	EXPECT_EQ("x1", get_text("/fresh/deeper/x"));
	/* Kept compiled once the watcher has taken the new directories. */
	for (int i = 0; i < 2000 && luacall_watch_pending(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ("x1", get_text("/fresh/deeper/x"));
	EXPECT_EQ("new", get_text("/renamed"));
	write("/fresh/deeper/x", "return 'x2'");
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ("x2", get_text("/fresh/deeper/x"));
	EXPECT_EQ("new", get_text("/renamed"));
	ASSERT_NE(0u, luacall_watch_gen());
}

/*
 * The preload's globals are in every run, on the calling thread and on
 * script threads, and whatever a run changes in them (a field of a table of
 * 20,000 entries, a function, a counter, a new global) is gone at the next
 * run. A preload that fails is refused and the one before stays; an edit
 * of the file is loaded again.
 */
TEST_F(LuacallTest, PreloadInEveryRunAndNothingSurvives)
{
	write("/pre", "users = {} for i = 1, 20000 do users['u' .. i] = "
		      "'pw' .. i end\n"
		      "function greet(n) return 'hi ' .. n end\n"
		      "count = 0");
	write("/usepre", "local n = 0 for _ in pairs(users) do n = n + 1 end\n"
			 "local r = users.u7 .. ',' .. greet('x') .. ',' .. "
			 "count .. ',' .. tostring(extra) .. ',' .. "
			 "tostring(users.new) .. ',' .. n\n"
			 "users.u7 = 'changed' users.new = 1 count = count + "
			 "1 extra = 1 greet = nil\n"
			 "for i = 1, 20000, 97 do users['u' .. i] = nil end\n"
			 "return r");
	write("/pre_bad", "users = {} error('broken preload')");
	/* A GET script's text, run on a script thread. */
	auto async_text = [](const char *path) {
		std::string out = "?";
		EXPECT_EQ(0,
			  lua_get_request(
				  path,
				  [](int result, const char *text, void *arg) {
					  if (!result && text)
						  *static_cast<std::string *>(
							  arg) = text;
					  re_cancel();
				  },
				  &out, "{}"));
		run_loop(5000);
		return out;
	};
	const std::string want = "pw7,hi x,0,nil,nil,20000";
	configure("{\"script_preload\":\"lua/pre.lua\"}");
	/* A run that opens a file is closed in full, which frees (and so
	 * writes) every object of the preload. */
	write("/pre_open", "local f = io.open('lua/pre.lua') users.u7 = 'x' "
			   "return tostring(f ~= nil)");
	for (int i = 0; i < 3; ++i) {
		EXPECT_EQ(want, get_text("/usepre"));
		EXPECT_EQ(want, async_text("/usepre"));
		EXPECT_EQ("true", get_text("/pre_open"));
		EXPECT_EQ("true", async_text("/pre_open"));
	}

	struct odict *o = nullptr;
	ASSERT_EQ(0, cxx::json_decode_object(
			     &o, "{\"script_preload\":\"lua/pre_bad.lua\"}"));
	EXPECT_NE(0, luacall_configure(o));
	mem_deref(o);
	EXPECT_EQ(want, get_text("/usepre"));

	write("/pre", "users = {u7 = 'edited'} function greet(n) return n "
		      "end count = 5");
	std::string got;
	for (int i = 0; i < 2000; ++i) {
		got = async_text("/usepre");
		if (got != want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_EQ("edited,x,5,nil,nil,1", got);
	EXPECT_EQ("edited,x,5,nil,nil,1", get_text("/usepre"));

	configure(nullptr);
	EXPECT_EQ("?", get_text("/usepre")); /* users is nil again */
	EXPECT_EQ("?", async_text("/usepre"));
}

} /* namespace */
