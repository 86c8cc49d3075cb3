/* The scripts' store on Redis: one table of store cases gives the same
 * results on the built-in store and on a redis-server of the test's own;
 * a Redis that is down, held still or restarted costs errors, not a
 * hung script, and the store comes back by itself. */
#include <re.h>
#define DEBUG_MODULE "redis_test"
#define DEBUG_LEVEL 5
#include <re_dbg.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "cxx/json.h"
#include "fixtures/drip_proxy.h"
#include "script/luacall.h"
#include "script/redis.h"
#include "fixtures/redis_server.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace
{

/* Log lines of the store, as libre's debug output hands them over. */
std::mutex log_lock;
std::string log_text;

void log_handler(int, const char *p, size_t len, void *)
{
	std::scoped_lock lk(log_lock);
	log_text.append(p, len);
}

bool log_has(const char *what)
{
	std::scoped_lock lk(log_lock);
	return log_text.find(what) != std::string::npos;
}

void log_clear()
{
	std::scoped_lock lk(log_lock);
	log_text.clear();
}

class RedisTest : public ::testing::Test
{
public:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/redis-store-test-XXXXXX";
		dir = mkdtemp(tmpl);
		old = fs::current_path();
		fs::create_directories(dir / "lua");
		/* Evaluates the expression it is given and shows every value
		 * it gives: strings quoted, so that none and nil differ. */
		std::ofstream(dir / "lua" / "case.lua")
			<< "local f = assert(load('return ' .. querystr))\n"
			   "local function show(...)\n"
			   "  local t = {}\n"
			   "  for i = 1, select('#', ...) do\n"
			   "    local v = select(i, ...)\n"
			   "    t[#t + 1] = type(v) == 'string' and\n"
			   "      string.format('%q', v) or tostring(v)\n"
			   "  end\n"
			   "  return table.concat(t, ',')\n"
			   "end\n"
			   "return show(f())\n";
		fs::current_path(dir);
		ASSERT_EQ(0, libre_init());
		luacall_init();
		dbg_handler_set(log_handler, nullptr);
	}

	static void TearDownTestSuite()
	{
		dbg_handler_set(nullptr, nullptr);
		configure(nullptr);
		luacall_destroy();
		libre_close();
		fs::current_path(old);
		fs::remove_all(dir);
	}

	/* luacall_configure() with small store limits, and with the store
	 * on Redis at this port when one is given. */
	static void configure(const int *port, unsigned timeout_ms = 1000)
	{
		std::string json = "{\"store_key_max\":16,"
				   "\"store_value_max\":32";
		if (port)
			json += ",\"redis-config\":{\"host\":\"127.0.0.1\","
				"\"port\":" +
				std::to_string(*port) +
				",\"connect_timeout_ms\":" +
				std::to_string(timeout_ms) +
				",\"command_timeout_ms\":" +
				std::to_string(timeout_ms) + "}";
		json += "}";
		struct odict *o = nullptr;
		ASSERT_EQ(0, cxx::json_decode_object(&o, json.c_str()));
		luacall_configure(o);
		mem_deref(o);
	}

	/* What the script shows for the expression. */
	static std::string eval(const std::string &expr)
	{
		char *text = nullptr;
		if (lua_get(&text, "/case", "%s", expr.c_str()) != 0)
			return "<script failed>";
		std::string s = text ? text : "";
		mem_deref(text);
		return s;
	}

	static inline fs::path dir, old;
};

struct store_case {
	const char *expr; /* nullptr: wait for the expiries */
	const char *shown;
};

/* Run in order: later cases see what earlier ones stored. */
const store_case cases[] = {
	{"redis_cmd_set('SET', 'k', 'v')", "0"},
	{"redis_cmd_get('GET', 'k')", "\"v\""},
	{"redis_cmd_get('get', 'k')", "\"v\""},
	{"redis_cmd_get('GET', 'absent')", ""},
	{"redis_cmd_set('INCR', 'k', '1')", "22"},
	{"redis_cmd_set('SETX', 'k', '1')", "22"},
	{"redis_cmd_get('KEYS', 'k')", ""},
	{"redis_cmd_get('GET')", ""},
	{"redis_cmd_set('SET', 'k')", ""},
	{"redis_cmd_set('SET', 'k', {})", "22"},
	{"redis_cmd_set(nil, 'k', 'v')", "22"},
	{"redis_cmd_get('GET', {})", ""},
	{"redis_cmd_set('SET', 5, 6)", "0"},
	{"redis_cmd_get('GET', '5')", "\"6\""},
	/* Lists from both ends; the last pop removes the key. */
	{"redis_cmd_set('RPUSH', 'l', 'a')", "0"},
	{"redis_cmd_set('PUSH', 'l', 'b')", "0"},
	{"redis_cmd_set('lpush', 'l', 'z')", "0"},
	{"redis_cmd_get('GET', 'l')", "\"z\""},
	{"redis_cmd_get('RPOP', 'l')", "\"b\""},
	{"redis_cmd_get('LPOP', 'l')", "\"z\""},
	{"redis_cmd_get('POP', 'l')", "\"a\""},
	{"redis_cmd_get('POP', 'l')", ""},
	{"redis_cmd_get('DEL', 'l')", ""},
	/* SET replaces a list; a push onto a plain value makes a list. */
	{"redis_cmd_set('RPUSH', 'm', '1') + redis_cmd_set('RPUSH', 'm', '2')",
	 "0"},
	{"redis_cmd_set('SET', 'm', 'x')", "0"},
	{"redis_cmd_get('RPOP', 'm')", "\"x\""},
	{"redis_cmd_get('GET', 'm')", ""},
	{"redis_cmd_set('SET', 's', '1')", "0"},
	{"redis_cmd_set('RPUSH', 's', '2')", "0"},
	{"redis_cmd_get('GET', 's')", "\"1\""},
	{"redis_cmd_get('RPOP', 's')", "\"2\""},
	{"redis_cmd_get('DEL', 's')", "\"\""},
	{"redis_cmd_get('DEL', 's')", ""},
	/* Bytes: NUL, protocol text and the empty string. */
	{"redis_cmd_set('SET', 'a\\0b', 'x\\0y')", "0"},
	{"redis_cmd_get('GET', 'a\\0b')", "\"x\\0y\""},
	{"redis_cmd_get('GET', 'a')", ""},
	{"redis_cmd_set('SET', '', '')", "0"},
	{"redis_cmd_get('GET', '')", "\"\""},
	{"redis_cmd_set('SET', '*1\\r\\n$3 %s', '\\r\\n+OK\\r\\n')", "0"},
	{"redis_cmd_get('GET', '*1\\r\\n$3 %s') == '\\r\\n+OK\\r\\n'", "true"},
	/* The limits: 16 bytes of key, 32 of value. */
	{"redis_cmd_set('SET', string.rep('k', 16), string.rep('v', 32))",
	 "0"},
	{"redis_cmd_set('SET', string.rep('k', 17), 'v')", "12"},
	{"redis_cmd_set('RPUSH', 'k', string.rep('v', 33))", "12"},
	{"redis_cmd_set('LPUSH', string.rep('k', 17), 'v')", "12"},
	{"redis_cmd_set('EXPIRE', string.rep('k', 17), '5')", "2"},
	{"redis_cmd_get('GET', string.rep('k', 17))", ""},
	{"redis_cmd_get('GET', 'k')", "\"v\""},
	/* Expiry: numbers as strtoull reads them, 0 deletes. */
	{"redis_cmd_set('EXPIRE', 'absent', '5')", "2"},
	{"redis_cmd_set('EXPIRE', 'k', 'soon')", "22"},
	{"redis_cmd_set('EXPIRE', 'k', ' 100s')", "0"},
	{"redis_cmd_set('EXPIRE', 'k', '-1')", "0"},
	{"redis_cmd_set('EXPIRE', 'k', '99999999999999999999999')", "0"},
	{"redis_cmd_get('GET', 'k')", "\"v\""},
	{"redis_cmd_set('EXPIRE', 'k', '0')", "0"},
	{"redis_cmd_get('GET', 'k')", ""},
	{"redis_cmd_set('SET', 'e1', 'a') + redis_cmd_set('EXPIRE', 'e1', 1)",
	 "0"},
	{"redis_cmd_set('SET', 'e2', 'a') + redis_cmd_set('EXPIRE', 'e2', 1) "
	 "+ redis_cmd_set('SET', 'e2', 'b')",
	 "0"},
	{"redis_cmd_set('SET', 'e3', 'a') + redis_cmd_set('EXPIRE', 'e3', 1) "
	 "+ redis_cmd_set('RPUSH', 'e3', 'b')",
	 "0"},
	{nullptr, nullptr},
	{"redis_cmd_get('GET', 'e1')", ""},
	{"redis_cmd_get('GET', 'e2')", "\"b\""},
	{"redis_cmd_get('GET', 'e3')", ""},
	{"redis_cmd_get('DEL', 'e3')", ""},
};

void run_cases(const char *store)
{
	for (const store_case &c : cases) {
		if (!c.expr) {
			std::this_thread::sleep_for(milliseconds(1100));
			continue;
		}
		EXPECT_EQ(c.shown, RedisTest::eval(c.expr))
			<< store << ": " << c.expr;
	}
}

TEST_F(RedisTest, SameResultsOnBothStores)
{
	configure(nullptr);
	EXPECT_FALSE(redis_enabled());
	run_cases("built-in store");

	redis_server server;
	ASSERT_TRUE(server.start()) << "redis-server did not start";
	const int port = server.port();
	configure(&port);
	ASSERT_TRUE(redis_enabled());
	run_cases("Redis");
	configure(nullptr);
}

/* On Redis the built-in store's size bound does not apply: the server's
 * own maxmemory does, and what it refuses gives EIO. */
TEST_F(RedisTest, SizeBoundIsTheServers)
{
	redis_server server;
	ASSERT_TRUE(server.start()) << "redis-server did not start";
	const std::string port = std::to_string(server.port());
	const std::string json = "{\"store_size_max\":1,\"redis-config\":"
				 "{\"host\":\"127.0.0.1\",\"port\":" +
				 port + "}}";
	struct odict *o = nullptr;
	ASSERT_EQ(0, cxx::json_decode_object(&o, json.c_str()));
	luacall_configure(o);
	mem_deref(o);
	ASSERT_TRUE(redis_enabled());
	const char *set = "redis_cmd_set('SET', 'big', string.rep('v', 1000))";
	EXPECT_EQ("0", eval(set));
	const std::string cli =
		"redis-cli -p " + port + " CONFIG SET maxmemory 1 >/dev/null";
	ASSERT_EQ(0, std::system(cli.c_str()));
	EXPECT_EQ("5", eval(set));
	configure(nullptr);
}

/* Seconds an evaluation took, with what it showed. */
std::string timed(const char *expr, double *secs)
{
	auto t0 = steady_clock::now();
	std::string s = RedisTest::eval(expr);
	*secs = duration<double>(steady_clock::now() - t0).count();
	return s;
}

/* Polls until the store works again (the retry pause is a second). */
bool comes_back(void)
{
	for (int i = 0; i < 50; ++i) {
		if (RedisTest::eval("redis_cmd_set('SET', 'x', 'back')") ==
		    "0")
			return RedisTest::eval("redis_cmd_get('GET', 'x')") ==
			       "\"back\"";
		std::this_thread::sleep_for(milliseconds(100));
	}
	return false;
}

TEST_F(RedisTest, DownStoppedAndRestarted)
{
	redis_server server;
	const int port = server.port();
	configure(&port, 300);
	log_clear();

	/* Down at start: errors, no values, a log line. */
	double secs = 0;
	EXPECT_EQ("5", timed("redis_cmd_set('SET', 'x', '1')", &secs));
	EXPECT_EQ("nil,5", timed("redis_cmd_get('GET', 'x')", &secs));
	EXPECT_LT(secs, 5.0);
	EXPECT_TRUE(log_has("store unavailable: connect"));

	/* Started later: the store connects by itself. */
	ASSERT_TRUE(server.start());
	EXPECT_TRUE(comes_back());
	EXPECT_TRUE(log_has("store reachable again"));

	/* Held still mid-run: each command gives up at its time-out. */
	log_clear();
	server.pause();
	EXPECT_EQ("5", timed("redis_cmd_set('RPUSH', 'y', '1')", &secs));
	EXPECT_LT(secs, 5.0);
	EXPECT_EQ("nil,5", timed("redis_cmd_get('LPOP', 'y')", &secs));
	EXPECT_LT(secs, 5.0);
	EXPECT_TRUE(log_has("time-out"));

	/* Stopped: refused at once; restarted: works again. */
	server.stop();
	EXPECT_EQ("5", timed("redis_cmd_set('SET', 'x', '1')", &secs));
	EXPECT_LT(secs, 5.0);
	ASSERT_TRUE(server.start());
	EXPECT_TRUE(comes_back());
	configure(nullptr);
}

/* The command time-out bounds the whole command, not each read: a reply
 * that trickles in a byte at a time ends the command at its time-out, and
 * the connection holding the rest of the reply is never used again. */
TEST_F(RedisTest, TricklingReplyEndsAtTheTimeout)
{
	redis_server server;
	ASSERT_TRUE(server.start()) << "redis-server did not start";
	drip_proxy proxy(server.port());
	const int port = proxy.port();
	ASSERT_NE(0, port);
	const unsigned timeout_ms = 1000;
	const struct pl key = PL("k");
	const struct pl value = PL("0123456789");

	configure(&port, timeout_ms);
	ASSERT_EQ(0, redis_cmd_set_bytes("SET", &key, &value));

	/* A dripped reply takes several time-outs: 17 bytes for the GET,
	 * more for the SET's transaction. Each case connects anew (a new
	 * configuration), so the connect is part of the command timed. */
	struct drip_case {
		const char *what;
		bool (*failed)(void);
	};
	const drip_case drip_cases[] = {
		{"a script's GET",
		 [] { return eval("redis_cmd_get('GET', 'k')") == "nil,5"; }},
		{"GET",
		 [] {
			 const struct pl k = PL("k");
			 char *val = nullptr;
			 size_t len = 0;
			 const int err =
				 redis_cmd_get_bytes(&val, &len, "GET", &k);
			 mem_deref(val);
			 return err == EIO && !val;
		 }},
		{"SET",
		 [] {
			 const struct pl k = PL("j"), v = PL("w");
			 return redis_cmd_set_bytes("SET", &k, &v) == EIO;
		 }},
	};
	for (const drip_case &c : drip_cases) {
		configure(&port, timeout_ms);
		log_clear();
		proxy.drip(true);
		const auto t0 = steady_clock::now();
		EXPECT_TRUE(c.failed()) << c.what;
		const double secs =
			duration<double>(steady_clock::now() - t0).count();
		proxy.drip(false);
		EXPECT_LT(secs, 2 * timeout_ms / 1000.0 + 0.5) << c.what;
		EXPECT_TRUE(log_has("time-out")) << c.what;
	}

	/* The last failure was this thread's: after the retry pause its
	 * next command makes one new connection and reads its own reply. */
	const unsigned before = proxy.accepted();
	char *val = nullptr;
	size_t len = 0;
	int err = EIO;
	for (int i = 0; i < 50 && err; ++i) {
		err = redis_cmd_get_bytes(&val, &len, "GET", &key);
		if (err)
			std::this_thread::sleep_for(milliseconds(100));
	}
	ASSERT_EQ(0, err);
	EXPECT_EQ("0123456789", std::string(val ? val : "", len));
	mem_deref(val);
	EXPECT_EQ(before + 1, proxy.accepted());
	configure(nullptr);
}

/* A configuration that names no server leaves the built-in store. */
TEST_F(RedisTest, BadConfigurationKeepsBuiltInStore)
{
	const char *bad[] = {
		"{\"redis-config\":5}",
		"{\"redis-config\":{\"port\":0}}",
		"{\"redis-config\":{\"port\":\"6379\"}}",
		"{\"redis-config\":{\"host\":\"\"}}",
		"{\"redis-config\":{\"command_timeout_ms\":0}}",
		"{\"redis-config\":{\"password\":7}}",
		"{\"redis-config\":\"not json\"}",
	};
	for (const char *json : bad) {
		struct odict *o = nullptr;
		ASSERT_EQ(0, cxx::json_decode_object(&o, json));
		log_clear();
		luacall_configure(o);
		mem_deref(o);
		EXPECT_FALSE(redis_enabled()) << json;
		EXPECT_TRUE(log_has("built-in store")) << json;
	}
	EXPECT_EQ(0, redis_init("{\"port\":6390}"));
	EXPECT_TRUE(redis_enabled());
	EXPECT_EQ(0, redis_init(nullptr));
	EXPECT_TRUE(redis_enabled());
	redis_destroy();
	EXPECT_FALSE(redis_enabled());
}

} /* namespace */
