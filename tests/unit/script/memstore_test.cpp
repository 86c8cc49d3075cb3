/* The key-value store: commands, lists, expiry, listing order, threads. */
#include <gtest/gtest.h>
#include <re.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "script/memstore.h"
#include "cxx/json.h"

namespace
{

/* Takes a mem string result and releases it. */
std::optional<std::string> take(char *text)
{
	if (!text)
		return std::nullopt;
	std::string s{text};
	mem_deref(text);
	return s;
}

class MemstoreTest : public ::testing::Test
{
protected:
	void SetUp() override { memstore_init(false); }
	void TearDown() override
	{
		memstore_init(true);
		memstore_configure(nullptr); /* a failed test's limits go */
	}
};

/* One command through the script-facing entry points. */
struct step {
	const char *cmd;
	const char *key;
	const char *value;  /* for set commands */
	int result;	    /* set commands: the return value */
	const char *answer; /* get commands: the text, or nullptr for none */
};

bool is_get(const char *cmd)
{
	static const char *const gets[] = {"get", "pop", "lpop", "rpop",
					   "del"};
	for (const char *g : gets)
		if (!strcasecmp(cmd, g))
			return true;
	return false;
}

void run(const std::vector<step> &steps)
{
	for (size_t i = 0; i < steps.size(); ++i) {
		const step &s = steps[i];
		SCOPED_TRACE("step " + std::to_string(i) + ": " + s.cmd + " " +
			     s.key);
		if (is_get(s.cmd)) {
			auto got = take(memstore_cmd_get(s.cmd, s.key));
			if (s.answer)
				EXPECT_EQ(got, std::string{s.answer});
			else
				EXPECT_EQ(got, std::nullopt);
		} else {
			EXPECT_EQ(memstore_cmd_set(s.cmd, s.key, s.value),
				  s.result);
		}
	}
}

TEST_F(MemstoreTest, ListsFromBothEnds)
{
	run({
		{"LPUSH", "list", "first", 0, nullptr},
		{"RPUSH", "list", "second", 0, nullptr},
		{"LPOP", "list", nullptr, 0, "first"},
		{"RPOP", "list", nullptr, 0, "second"},
		{"POP", "list", nullptr, 0, nullptr}, /* the key is gone */
	});
}

TEST_F(MemstoreTest, PushAndPopMakeAQueue)
{
	run({
		{"PUSH", "q", "a", 0, nullptr},
		{"PUSH", "q", "b", 0, nullptr},
		{"POP", "q", nullptr, 0, "a"},
		{"POP", "q", nullptr, 0, "b"},
		{"POP", "q", nullptr, 0, nullptr},
	});
}

TEST_F(MemstoreTest, SetGetDelete)
{
	run({
		{"SET", "foo", "bar", 0, nullptr},
		{"GET", "foo", nullptr, 0, "bar"},
		{"DEL", "foo", nullptr, 0, ""},
		{"GET", "foo", nullptr, 0, nullptr},
		{"DEL", "foo", nullptr, 0, nullptr},
	});
	EXPECT_EQ(memstore_delete("foo"), ENOENT);
}

TEST_F(MemstoreTest, CommandsIgnoreCaseKeysDoNot)
{
	run({
		{"set", "foo", "lower", 0, nullptr},
		{"Set", "Foo", "upper", 0, nullptr},
		{"gEt", "foo", nullptr, 0, "lower"},
		{"GET", "Foo", nullptr, 0, "upper"},
		{"GET", "FOO", nullptr, 0, nullptr},
	});
}

TEST_F(MemstoreTest, UnknownCommandsAndMissingArguments)
{
	run({
		{"INCR", "k", "1", EINVAL, nullptr},
		{"", "k", "1", EINVAL, nullptr},
		/* Only 15 characters count, so a long word never matches. */
		{"SETSETSETSETSETSET", "k", "1", EINVAL, nullptr},
		{"EXPIRE", "k", "abc", EINVAL, nullptr},
	});
	EXPECT_EQ(memstore_cmd_set(nullptr, "k", "v"), EINVAL);
	EXPECT_EQ(memstore_cmd_set("SET", nullptr, "v"), EINVAL);
	EXPECT_EQ(memstore_cmd_set("SET", "k", nullptr), EINVAL);
	EXPECT_EQ(memstore_cmd_get(nullptr, "k"), nullptr);
	EXPECT_EQ(memstore_cmd_get("GET", nullptr), nullptr);
	EXPECT_EQ(memstore_cmd_get("KEYS", "k"), nullptr);
	EXPECT_EQ(memstore_key_set("k", nullptr), EINVAL);
	EXPECT_EQ(memstore_rpush("k", nullptr), ENOMEM);
	EXPECT_EQ(memstore_lpush("k", nullptr), ENOMEM);
	/* None of that created the key. */
	EXPECT_EQ(memstore_cmd_get("GET", "k"), nullptr);
}

TEST_F(MemstoreTest, GetOnAListLeavesItAlone)
{
	run({
		{"RPUSH", "l", "x", 0, nullptr},
		{"RPUSH", "l", "y", 0, nullptr},
		{"GET", "l", nullptr, 0, "x"},
		{"GET", "l", nullptr, 0, "x"},
		{"RPOP", "l", nullptr, 0, "y"},
		{"RPOP", "l", nullptr, 0, "x"},
		{"RPOP", "l", nullptr, 0, nullptr},
	});
}

TEST_F(MemstoreTest, ExpireArgument)
{
	/* The value is read like strtoull: blanks, a sign and trailing text
	 * are accepted; it must begin with a number. */
	static const struct {
		const char *value;
		int result;
	} cases[] = {
		{"abc", EINVAL}, {"", EINVAL},
		{"-", EINVAL},	 {" 100", 0},
		{"+100", 0},	 {"100s", 0},
		{"100", 0},	 {"99999999999999999999999", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		ASSERT_EQ(memstore_cmd_set("SET", "k", "v"), 0);
		EXPECT_EQ(memstore_cmd_set("EXPIRE", "k", c.value), c.result);
		EXPECT_EQ(take(memstore_cmd_get("GET", "k")), "v");
	}
	EXPECT_EQ(memstore_cmd_set("EXPIRE", "absent", "10"), ENOENT);
	EXPECT_EQ(memstore_expire("absent", 10), ENOENT);
}

TEST_F(MemstoreTest, ExpireZeroDeletesAtOnce)
{
	ASSERT_EQ(memstore_cmd_set("SET", "k", "v"), 0);
	EXPECT_EQ(memstore_cmd_set("EXPIRE", "k", "0"), 0);
	EXPECT_EQ(memstore_cmd_get("GET", "k"), nullptr);
	EXPECT_EQ(memstore_cmd_set("EXPIRE", "k", "0"), ENOENT);
}

TEST_F(MemstoreTest, ExpiredKeyIsNeverSeenWithoutPruneTick)
{
	ASSERT_EQ(memstore_cmd_set("SET", "short", "v"), 0);
	ASSERT_EQ(memstore_cmd_set("RPUSH", "list", "a"), 0);
	ASSERT_EQ(memstore_cmd_set("SET", "long", "v"), 0);
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(memstore_cmd_set("EXPIRE", "short", "1"), 0);
	ASSERT_EQ(memstore_cmd_set("EXPIRE", "list", "1"), 0);
	ASSERT_EQ(memstore_cmd_set("EXPIRE", "long", "60"), 0);

	/* A push keeps the expiry. */
	ASSERT_EQ(memstore_cmd_set("RPUSH", "list", "b"), 0);
	EXPECT_EQ(take(memstore_cmd_get("GET", "short")), "v");

	std::this_thread::sleep_until(start + std::chrono::milliseconds(1001));
	EXPECT_EQ(memstore_cmd_get("GET", "short"), nullptr);
	EXPECT_EQ(memstore_cmd_get("LPOP", "list"), nullptr);
	EXPECT_EQ(take(memstore_cmd_get("GET", "long")), "v");
}

TEST_F(MemstoreTest, SetReplacesListAndClearsExpiry)
{
	ASSERT_EQ(memstore_cmd_set("RPUSH", "k", "a"), 0);
	ASSERT_EQ(memstore_cmd_set("RPUSH", "k", "b"), 0);
	ASSERT_EQ(memstore_cmd_set("EXPIRE", "k", "1"), 0);
	ASSERT_EQ(memstore_cmd_set("SET", "k", "only"), 0);

	testing::internal::CaptureStdout();
	memstore_debug();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "--- memstore debug ---\nkey=k ttl_ms=none\n");

	EXPECT_EQ(take(memstore_cmd_get("RPOP", "k")), "only");
	EXPECT_EQ(memstore_cmd_get("RPOP", "k"), nullptr);
}

TEST_F(MemstoreTest, DebugListsInCreationOrder)
{
	ASSERT_EQ(memstore_cmd_set("SET", "b", "1"), 0);
	ASSERT_EQ(memstore_cmd_set("LPUSH", "a", "1"), 0);
	ASSERT_EQ(memstore_cmd_set("SET", "c", "1"), 0);
	ASSERT_EQ(memstore_cmd_set("EXPIRE", "a", "10"), 0);
	/* Re-creating a key puts it last. */
	ASSERT_EQ(memstore_cmd_set("DEL", "b", "x"), EINVAL);
	EXPECT_EQ(take(memstore_cmd_get("DEL", "b")), "");
	ASSERT_EQ(memstore_cmd_set("SET", "b", "2"), 0);
	ASSERT_EQ(memstore_cmd_set("SET", "c", "2"), 0);

	testing::internal::CaptureStdout();
	memstore_debug();
	std::string out = testing::internal::GetCapturedStdout();

	unsigned long long ttl = 0;
	char a_line[64];
	ASSERT_EQ(std::sscanf(
			  out.c_str(),
			  "--- memstore debug ---\nkey=a ttl_ms=%llu\n%63[^$]",
			  &ttl, a_line),
		  2)
		<< out;
	EXPECT_GT(ttl, 9000u);
	EXPECT_LE(ttl, 10000u);
	EXPECT_STREQ(a_line, "key=c ttl_ms=none\nkey=b ttl_ms=none\n");
}

TEST_F(MemstoreTest, DestroyEmptiesTheStore)
{
	ASSERT_EQ(memstore_cmd_set("SET", "k", "v"), 0);
	ASSERT_EQ(memstore_cmd_set("EXPIRE", "k", "100"), 0);
	memstore_init(true);
	EXPECT_EQ(memstore_cmd_get("GET", "k"), nullptr);
	EXPECT_EQ(memstore_timer_prune(), 0);
	/* Still usable afterwards. */
	ASSERT_EQ(memstore_cmd_set("SET", "k", "v2"), 0);
	EXPECT_EQ(take(memstore_cmd_get("GET", "k")), "v2");
}

TEST_F(MemstoreTest, TimerPruneDropsDueEntries)
{
	ASSERT_EQ(memstore_cmd_set("SET", "k", "v"), 0);
	ASSERT_EQ(memstore_expire("k", 1), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(1001));
	EXPECT_EQ(memstore_timer_prune(), 0);
	testing::internal::CaptureStdout();
	memstore_debug();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "--- memstore debug ---\n");
}

/* Random commands against a plain model of keys and lists: the key index
 * must find, grow and delete exactly like a map, whatever the collisions. */
TEST_F(MemstoreTest, AgreesWithAModelUnderRandomCommands)
{
	std::map<std::string, std::deque<std::string>> model;
	std::mt19937 gen(7);
	const int keys = 3000;
	for (int i = 0; i < 200000; ++i) {
		std::string key = "key" + std::to_string(gen() % keys);
		std::string value = std::to_string(i);
		const char *k = key.c_str();
		switch (gen() % 7) {
		case 0:
			ASSERT_EQ(memstore_key_set(k, value.c_str()), 0);
			model[key] = {value};
			break;
		case 1:
			ASSERT_EQ(memstore_lpush(k, value.c_str()), 0);
			model[key].push_front(value);
			break;
		case 2:
			ASSERT_EQ(memstore_rpush(k, value.c_str()), 0);
			model[key].push_back(value);
			break;
		case 3: {
			auto got = take(memstore_lpop(k));
			auto it = model.find(key);
			std::optional<std::string> want;
			if (it != model.end()) {
				want = it->second.front();
				it->second.pop_front();
				if (it->second.empty())
					model.erase(it);
			}
			ASSERT_EQ(got, want) << key;
			break;
		}
		case 4: {
			auto got = take(memstore_rpop(k));
			auto it = model.find(key);
			std::optional<std::string> want;
			if (it != model.end()) {
				want = it->second.back();
				it->second.pop_back();
				if (it->second.empty())
					model.erase(it);
			}
			ASSERT_EQ(got, want) << key;
			break;
		}
		case 5:
			ASSERT_EQ(memstore_delete(k),
				  model.erase(key) ? 0 : ENOENT);
			break;
		default: {
			auto got = take(memstore_key_get(k));
			auto it = model.find(key);
			ASSERT_EQ(got,
				  it == model.end()
					  ? std::nullopt
					  : std::optional{it->second.front()})
				<< key;
		}
		}
	}
	size_t size = 0;
	for (int i = 0; i < keys; ++i) {
		std::string key = "key" + std::to_string(i);
		auto it = model.find(key);
		EXPECT_EQ(take(memstore_key_get(key.c_str())),
			  it == model.end()
				  ? std::nullopt
				  : std::optional{it->second.front()});
		if (it == model.end())
			continue;
		size += key.size() + MEMSTORE_KEY_OVERHEAD;
		for (const std::string &v : it->second)
			size += v.size() + MEMSTORE_VALUE_OVERHEAD;
	}
	/* The store counts what it holds, whatever the way there. */
	EXPECT_EQ(memstore_size(), size);
	memstore_init(true);
	EXPECT_EQ(memstore_size(), 0u);
}

/* A byte string as the store takes it. */
struct pl bytes(const std::string &s)
{
	return pl{s.data(), s.size()};
}

int set_bytes(const char *cmd, const std::string &key, const std::string &val)
{
	struct pl k = bytes(key), v = bytes(val);
	return memstore_cmd_set_bytes(cmd, &k, &v);
}

/* The answer with its length, or none. */
std::optional<std::string> get_bytes(const char *cmd, const std::string &key)
{
	struct pl k = bytes(key);
	size_t len = 12345;
	char *v = memstore_cmd_get_bytes(cmd, &k, &len);
	if (!v)
		return std::nullopt;
	std::string s{v, len};
	mem_deref(v);
	return s;
}

using namespace std::string_literals;

TEST_F(MemstoreTest, KeysAndValuesAreByteStrings)
{
	const std::string nul_key = "a\0b"s, nul_list = "l\0"s;
	const std::string nul_zero = "\0"s + "0"; /* not the octal "\00" */
	ASSERT_EQ(set_bytes("SET", nul_key, "x\0y"s), 0);
	ASSERT_EQ(set_bytes("SET", "a", "plain"), 0);
	ASSERT_EQ(set_bytes("SET", "\0"s, ""), 0);
	EXPECT_EQ(get_bytes("GET", nul_key), "x\0y"s);
	EXPECT_EQ(get_bytes("GET", "a"), "plain");
	EXPECT_EQ(get_bytes("GET", "\0"s), "");
	EXPECT_EQ(get_bytes("GET", ""), std::nullopt);
	EXPECT_EQ(get_bytes("DEL", nul_key), "");
	EXPECT_EQ(get_bytes("GET", "a"), "plain"); /* another key */

	ASSERT_EQ(set_bytes("RPUSH", nul_list, "1\0"s), 0);
	ASSERT_EQ(set_bytes("LPUSH", nul_list, nul_zero), 0);
	ASSERT_EQ(set_bytes("PUSH", nul_list, "\0\0"s), 0);
	EXPECT_EQ(get_bytes("GET", "l"), std::nullopt);
	EXPECT_EQ(get_bytes("LPOP", nul_list), nul_zero);
	EXPECT_EQ(get_bytes("RPOP", nul_list), "\0\0"s);
	EXPECT_EQ(get_bytes("POP", nul_list), "1\0"s);
	EXPECT_EQ(get_bytes("POP", nul_list), std::nullopt);

	/* The TTL of EXPIRE need not end in a NUL either. */
	ASSERT_EQ(set_bytes("EXPIRE", "a", "0\0junk"s), 0);
	EXPECT_EQ(get_bytes("GET", "a"), std::nullopt);
	struct pl k;
	pl_set_str(&k, "k");
	EXPECT_EQ(memstore_cmd_set_bytes("SET", &k, nullptr), EINVAL);
	EXPECT_EQ(memstore_cmd_get_bytes("GET", nullptr, nullptr), nullptr);
}

/* memstore_configure() with a JSON text, nullptr for the defaults. */
void configure(const char *json)
{
	struct odict *o = nullptr;
	if (json) {
		ASSERT_EQ(cxx::json_decode_object(&o, json), 0);
	}
	memstore_configure(o);
	mem_deref(o);
}

TEST_F(MemstoreTest, KeysAndValuesOverTheLimitAreRefused)
{
	static const struct {
		const char *config;
		size_t key_max, value_max;
	} cases[] = {
		{"{\"store_key_max\":4,\"store_value_max\":8}", 4, 8},
		{nullptr, 4096, 1u << 20},
		/* Not a positive number: the defaults. */
		{"{\"store_key_max\":0,\"store_value_max\":-1}", 4096,
		 1u << 20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config ? c.config : "defaults");
		configure(c.config);
		const std::string key(c.key_max, 'k'),
			longer(c.key_max + 1, 'k');
		const std::string val(c.value_max, 'v'),
			bigger(c.value_max + 1, 'v');
		for (const char *cmd : {"SET", "RPUSH", "LPUSH"}) {
			SCOPED_TRACE(cmd);
			EXPECT_EQ(set_bytes(cmd, longer, "v"), ENOMEM);
			EXPECT_EQ(set_bytes(cmd, "k", bigger), ENOMEM);
			EXPECT_EQ(get_bytes("GET", longer), std::nullopt);
			EXPECT_EQ(get_bytes("GET", "k"), std::nullopt);
			EXPECT_EQ(set_bytes(cmd, key, val), 0);
			EXPECT_EQ(get_bytes("DEL", key), "");
		}
		EXPECT_EQ(memstore_cmd_set("SET", longer.c_str(), "v"),
			  ENOMEM);
		EXPECT_EQ(memstore_key_set("k", bigger.c_str()), ENOMEM);
		EXPECT_EQ(memstore_rpush(longer.c_str(), "v"), ENOMEM);
		EXPECT_EQ(memstore_lpush("k", bigger.c_str()), ENOMEM);
		EXPECT_EQ(memstore_key_get("k"), nullptr);
	}
	configure(nullptr);
}

/* What a key and a value count towards store_size_max: their bytes and
 * the store's bookkeeping of each. */
size_t key_cost(const std::string &key)
{
	return key.size() + 192;
}

size_t value_cost(const std::string &value)
{
	return value.size() + 96;
}

std::string size_config(size_t max)
{
	return "{\"store_size_max\":" + std::to_string(max) + "}";
}

/* A key the clock has made due is gone: polled, as the store has no event
 * to wait for; the expiry is a second, the wait at most five. */
bool expired(const std::string &key)
{
	for (int i = 0; i < 500; ++i) {
		if (!get_bytes("GET", key))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

TEST_F(MemstoreTest, TotalSizeIsBounded)
{
	const std::string a(100, 'a'), b(50, 'b');
	const size_t max = key_cost("k") + value_cost(a) + value_cost(b);
	configure(size_config(max).c_str());

	/* The bound itself may be reached. */
	ASSERT_EQ(set_bytes("SET", "k", a), 0);
	ASSERT_EQ(set_bytes("RPUSH", "k", b), 0);

	/* Past it nothing is stored, not even an empty value. */
	for (const char *cmd : {"SET", "RPUSH", "LPUSH"}) {
		SCOPED_TRACE(cmd);
		EXPECT_EQ(set_bytes(cmd, "n", ""), ENOSPC);
		EXPECT_EQ(get_bytes("GET", "n"), std::nullopt);
	}
	EXPECT_EQ(set_bytes("RPUSH", "k", ""), ENOSPC);
	EXPECT_EQ(set_bytes("LPUSH", "k", ""), ENOSPC);
	EXPECT_EQ(memstore_cmd_set("SET", "n", ""), ENOSPC);
	EXPECT_EQ(memstore_key_set("n", ""), ENOSPC);
	EXPECT_EQ(memstore_rpush("k", ""), ENOSPC);
	EXPECT_EQ(memstore_lpush("n", ""), ENOSPC);
	EXPECT_EQ(get_bytes("GET", "n"), std::nullopt);
	/* EXPIRE stores nothing and is not refused. */
	EXPECT_EQ(set_bytes("EXPIRE", "k", "3600"), 0);

	/* SET counts what it replaces: both values for one of their cost. */
	const std::string ab(a.size() + b.size() + 96, 'c');
	EXPECT_EQ(set_bytes("SET", "k", ab + "x"), ENOSPC);
	EXPECT_EQ(get_bytes("GET", "k"), a); /* refused: the list stays */
	ASSERT_EQ(set_bytes("SET", "k", ab), 0);
	EXPECT_EQ(set_bytes("RPUSH", "k", ""), ENOSPC);

	/* Popping frees the value, and the key with the last one. */
	EXPECT_EQ(get_bytes("POP", "k"), ab);
	ASSERT_EQ(set_bytes("SET", "k", a), 0);
	ASSERT_EQ(set_bytes("LPUSH", "k", b), 0);
	EXPECT_EQ(get_bytes("LPOP", "k"), b);
	EXPECT_EQ(set_bytes("RPUSH", "k", b + "x"), ENOSPC);
	ASSERT_EQ(set_bytes("RPUSH", "k", b), 0);
	EXPECT_EQ(get_bytes("RPOP", "k"), b);
	ASSERT_EQ(set_bytes("LPUSH", "k", b), 0);

	/* Deleting frees the key and all its values. */
	const std::string one(max - key_cost("n") - value_cost(""), 'o');
	EXPECT_EQ(set_bytes("SET", "n", one), ENOSPC);
	EXPECT_EQ(get_bytes("DEL", "k"), "");
	ASSERT_EQ(set_bytes("SET", "n", one), 0);
	EXPECT_EQ(set_bytes("SET", "m", ""), ENOSPC);

	/* So does an expiry, once it is due, and EXPIRE 0 at once. */
	ASSERT_EQ(set_bytes("EXPIRE", "n", "1"), 0);
	EXPECT_TRUE(expired("n"));
	ASSERT_EQ(set_bytes("SET", "m", one), 0);
	EXPECT_EQ(set_bytes("SET", "n", ""), ENOSPC);
	ASSERT_EQ(set_bytes("EXPIRE", "m", "0"), 0);

	/* Tiny values count too: each holds the store's bookkeeping. */
	configure(size_config(key_cost("t") + 10 * value_cost("")).c_str());
	for (int i = 0; i < 10; ++i)
		ASSERT_EQ(set_bytes("RPUSH", "t", ""), 0) << i;
	EXPECT_EQ(set_bytes("RPUSH", "t", ""), ENOSPC);

	/* A bound lowered under what is held keeps it and refuses more
	 * until enough is freed. */
	configure(size_config(1).c_str());
	EXPECT_EQ(get_bytes("GET", "t"), "");
	EXPECT_EQ(set_bytes("RPUSH", "t", ""), ENOSPC);
	EXPECT_EQ(get_bytes("DEL", "t"), "");
	EXPECT_EQ(set_bytes("SET", "t", ""), ENOSPC); /* 1 byte holds none */
	configure(nullptr);
}

TEST_F(MemstoreTest, TotalSizeDefaultsTo256MiB)
{
	const std::string mib(1u << 20, 'v');
	configure(nullptr);
	size_t stored = 0;
	int err;
	/* A few more than the bound holds, should it not be kept. */
	while ((err = set_bytes("RPUSH", "big", mib)) == 0 && stored < 260)
		++stored;
	EXPECT_EQ(err, ENOSPC);
	EXPECT_EQ(stored, ((256u << 20) - key_cost("big")) / value_cost(mib));
	EXPECT_EQ(get_bytes("DEL", "big"), "");

	/* Not a positive number: the default, not a store that refuses
	 * everything nor one without a bound. */
	for (const char *config :
	     {"{\"store_size_max\":0}", "{\"store_size_max\":-1}"}) {
		SCOPED_TRACE(config);
		configure(size_config(1).c_str());
		configure(config);
		for (int i = 0; i < 4; ++i)
			EXPECT_EQ(set_bytes("RPUSH", "big", mib), 0);
		EXPECT_EQ(get_bytes("DEL", "big"), "");
	}
	configure(nullptr);
}

TEST_F(MemstoreTest, ManyThreadsShareOneQueue)
{
	constexpr int threads = 8, per_thread = 2000;
	std::atomic<int> popped{0};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; ++t)
		pool.emplace_back([t, &popped] {
			std::string key = "mine" + std::to_string(t);
			for (int i = 0; i < per_thread; ++i) {
				memstore_push("shared", "x");
				memstore_key_set(key.c_str(), "v");
				char *v = memstore_pop("shared");
				if (v)
					++popped;
				mem_deref(v);
				mem_deref(memstore_key_get(key.c_str()));
			}
		});
	for (auto &th : pool)
		th.join();
	/* Every pop found a value: each thread pushed before it popped. */
	EXPECT_EQ(popped.load(), threads * per_thread);
	EXPECT_EQ(memstore_pop("shared"), nullptr);
}

} /* namespace */
