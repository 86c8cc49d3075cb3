/*
 * The scripts' store on a Redis server, through hiredis.
 *
 * Every key is a Redis list: a plain value is a list of one, as in the
 * built-in store, so that SET, the pushes and the pops mix on one key with
 * the same results (GET reads the leftmost value, SET replaces the list).
 *
 * Each script thread keeps its own blocking connection (thread_local),
 * made on first use and closed when the thread ends. Connecting and every
 * command have a time-out, so a Redis that is down or stopped costs a
 * script an EIO result, never a hung thread. A connection that failed is
 * dropped and made again by the next command; after a time-out or a
 * refused connection the thread waits RETRY_MS before trying again, so a
 * script busy with the store is not held a time-out per command.
 */
#include <re.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include "memstore.h"
#include "redis.h"
#include "cxx/json.h"
#include "cxx/log_limit.h"

#define DEBUG_MODULE "redis"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

enum : unsigned {
	RETRY_MS = 1000,
	TIMEOUT_DEFAULT_MS = 1000,
	TIMEOUT_MAX_MS = 60000,
};

/* EXPIRE seconds beyond which a key never expires in the built-in store
 * (and beyond which Redis refuses them): a century is the same. */
static const uint64_t TTL_NEVER = 100ull * 365 * 24 * 3600;

struct redis_conf {
	std::string host;
	int port = 6379;
	std::string password; /* none when empty */
	long long database = 0;
	unsigned connect_ms = TIMEOUT_DEFAULT_MS;
	unsigned command_ms = TIMEOUT_DEFAULT_MS;
};

/* Written at start-up (and by redis_destroy), read by script threads when
 * they connect; a new generation makes them connect again. */
static std::mutex conf_lock;
static redis_conf conf;
static std::atomic<bool> enabled{false};
static std::atomic<unsigned long> conf_gen{0};

/* Failures are logged once per window, the rest counted. */
static cxx::log_limit fail_log{5000};
static std::atomic<bool> failing{false};

static uint64_t now_ms(void) noexcept
{
	using namespace std::chrono;
	return static_cast<uint64_t>(
		duration_cast<milliseconds>(
			steady_clock::now().time_since_epoch())
			.count());
}

/* One script thread's connection. */
struct redis_link {
	redisContext *ctx = nullptr; /* owned */
	unsigned long gen = 0;	     /* of the configuration it was made by */
	uint64_t retry_at = 0;	     /* no attempt before (ms) */

	redis_link() = default;
	redis_link(const redis_link &) = delete;
	redis_link &operator=(const redis_link &) = delete;
	~redis_link() { drop(); }
	void drop() noexcept
	{
		if (ctx)
			redisFree(ctx);
		ctx = nullptr;
	}
};

static thread_local redis_link tlink;

/* The first failure after the store was reachable is always logged. */
static void fail(const char *what, const char *why)
{
	const bool first = !failing.exchange(true);
	unsigned held = 0;
	const bool pass = fail_log.pass(now_ms(), &held);
	if (first || pass)
		DEBUG_WARNING("store unavailable: %s: %s (%u more failures "
			      "not logged)\n",
			      what, why, held);
}

static struct timeval tv_ms(unsigned ms)
{
	struct timeval tv;
	tv.tv_sec = ms / 1000;
	tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
	return tv;
}

/* One command on a fresh connection (AUTH, SELECT): whether it got no
 * error. */
static bool setup_command(redisContext *c, const char *cmd,
			  const std::string &arg)
{
	const char *argv[2] = {cmd, arg.c_str()};
	const size_t lens[2] = {std::strlen(cmd), arg.size()};
	auto *r =
		static_cast<redisReply *>(redisCommandArgv(c, 2, argv, lens));
	if (!r) {
		fail(cmd, c->errstr);
		return false;
	}
	bool ok = r->type != REDIS_REPLY_ERROR;
	if (!ok)
		fail(cmd, r->str); /* the server's text, never the password */
	freeReplyObject(r);
	return ok;
}

/* Whether an idle connection was closed by the server meanwhile (it sends
 * nothing unasked): then it is made again before the command, so a Redis
 * restart costs no command on a connection that died idle. */
static bool closed_idle(const redisContext *c)
{
	struct pollfd p = {c->fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0;
}

/* The thread's connection, made when missing; nullptr when there is none
 * to be had now (logged). */
static redisContext *link_get(void)
{
	const unsigned long gen = conf_gen.load();
	if (tlink.ctx && tlink.gen == gen && !closed_idle(tlink.ctx))
		return tlink.ctx;
	tlink.drop();
	const uint64_t now = now_ms();
	if (tlink.gen == gen && now < tlink.retry_at)
		return nullptr;
	tlink.gen = gen;

	redis_conf c;
	{
		std::scoped_lock lk(conf_lock);
		c = conf;
	}
	redisContext *ctx = redisConnectWithTimeout(c.host.c_str(), c.port,
						    tv_ms(c.connect_ms));
	bool ok = ctx && !ctx->err;
	if (!ok) {
		fail("connect", ctx ? ctx->errstr : "out of memory");
	} else if (redisSetTimeout(ctx, tv_ms(c.command_ms)) != REDIS_OK) {
		fail("connect", "cannot set the command time-out");
		ok = false;
	} else {
		(void)redisEnableKeepAlive(ctx);
		ok = (c.password.empty() ||
		      setup_command(ctx, "AUTH", c.password)) &&
		     (c.database == 0 ||
		      setup_command(ctx, "SELECT",
				    std::to_string(c.database)));
	}
	if (!ok) {
		if (ctx)
			redisFree(ctx);
		tlink.retry_at = now + RETRY_MS;
		return nullptr;
	}
	if (failing.exchange(false))
		DEBUG_NOTICE("store reachable again at %s:%d\n",
			     c.host.c_str(), c.port);
	tlink.ctx = ctx;
	return ctx;
}

/* After a failed command the connection is in an unknown state: drop it.
 * A time-out also holds the thread back for RETRY_MS. */
static void link_failed(const char *what)
{
	redisContext *c = tlink.ctx;
	const bool timeout = c && c->err == REDIS_ERR_IO &&
			     (errno == EAGAIN || errno == EWOULDBLOCK);
	fail(what, timeout ? "time-out" : (c ? c->errstr : "no connection"));
	tlink.drop();
	if (timeout)
		tlink.retry_at = now_ms() + RETRY_MS;
}

using reply_ptr = std::unique_ptr<redisReply, void (*)(void *)>;

/*
 * Sends the commands in one write and reads all their replies: the last
 * one, or nullptr when the connection failed (then dropped and logged).
 * Each argument is passed with its length: keys and values are bytes.
 */
struct redis_cmd {
	int argc;
	const char *argv[3];
	size_t lens[3];
};

static reply_ptr run(const char *what, const redis_cmd *cmds, size_t n)
{
	reply_ptr last{nullptr, freeReplyObject};
	redisContext *c = link_get();
	if (!c)
		return last;
	for (size_t i = 0; i < n; ++i) {
		/* hiredis 0.14 takes the pointers as non-const; it only
		 * reads them. */
		auto **argv = const_cast<const char **>(cmds[i].argv);
		if (redisAppendCommandArgv(c, cmds[i].argc, argv,
					   cmds[i].lens) != REDIS_OK) {
			link_failed(what);
			return last;
		}
	}
	for (size_t i = 0; i < n; ++i) {
		void *r = nullptr;
		if (redisGetReply(c, &r) != REDIS_OK || !r) {
			last.reset();
			link_failed(what);
			return last;
		}
		last.reset(static_cast<redisReply *>(r));
	}
	if (last->type == REDIS_REPLY_ERROR) {
		fail(what, last->str); /* e.g. a key of another type */
		last.reset();
	}
	return last;
}

static redis_cmd cmd1(const char *name, const struct pl *key)
{
	return {2, {name, key->p ? key->p : ""}, {std::strlen(name), key->l}};
}

static redis_cmd cmd2(const char *name, const struct pl *key, const char *arg,
		      size_t arg_len)
{
	return {3,
		{name, key->p ? key->p : "", arg ? arg : ""},
		{std::strlen(name), key->l, arg_len}};
}

/* An integer reply: its value, or -1 when there was no such reply. */
static long long run_int(const char *what, const redis_cmd *cmds, size_t n)
{
	reply_ptr r = run(what, cmds, n);
	if (!r)
		return -1;
	if (r->type != REDIS_REPLY_INTEGER) {
		fail(what, "unexpected reply");
		return -1;
	}
	return r->integer;
}

static int key_set(const struct pl *key, const struct pl *value)
{
	/* One transaction: no script sees the key between the two. */
	const redis_cmd cmds[4] = {
		{1, {"MULTI"}, {5}},
		cmd1("DEL", key),
		cmd2("RPUSH", key, value->p, value->l),
		{1, {"EXEC"}, {4}},
	};
	reply_ptr r = run("SET", cmds, 4);
	if (!r)
		return EIO;
	if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
	    r->element[1]->type != REDIS_REPLY_INTEGER) {
		fail("SET", "transaction failed");
		return EIO;
	}
	return 0;
}

static int expire(const struct pl *key, uint64_t ttl)
{
	long long n;
	if (ttl == 0) {
		const redis_cmd del = cmd1("DEL", key);
		n = run_int("EXPIRE", &del, 1);
	} else {
		const std::string secs =
			std::to_string(ttl < TTL_NEVER ? ttl : TTL_NEVER);
		const redis_cmd cmd =
			cmd2("EXPIRE", key, secs.c_str(), secs.size());
		n = run_int("EXPIRE", &cmd, 1);
	}
	if (n < 0)
		return EIO;
	return n ? 0 : ENOENT;
}

int redis_cmd_set_bytes(const char *command, const struct pl *key,
			const struct pl *value)
{
	if (!command || !key || !value)
		return EINVAL;

	const enum memstore_op op = memstore_set_op(command);
	if (op == MEMSTORE_SET || op == MEMSTORE_RPUSH ||
	    op == MEMSTORE_LPUSH) {
		if (!memstore_fits(key->l, value->l))
			return ENOMEM;
	}
	switch (op) {
	case MEMSTORE_SET:
		return key_set(key, value);
	case MEMSTORE_RPUSH:
	case MEMSTORE_LPUSH: {
		const redis_cmd cmd =
			cmd2(op == MEMSTORE_LPUSH ? "LPUSH" : "RPUSH", key,
			     value->p, value->l);
		return run_int(cmd.argv[0], &cmd, 1) < 0 ? EIO : 0;
	}
	case MEMSTORE_EXPIRE: {
		uint64_t ttl;
		if (!memstore_ttl_parse(&ttl, value))
			return EINVAL;
		return expire(key, ttl);
	}
	default:
		return EINVAL;
	}
}

/* A bulk reply as a mem copy; nil as none. */
static int bulk_copy(char **valp, size_t *lenp, const redisReply *r,
		     const char *what)
{
	if (r->type == REDIS_REPLY_NIL)
		return 0;
	if (r->type != REDIS_REPLY_STRING) {
		fail(what, "unexpected reply");
		return EIO;
	}
	auto *copy = static_cast<char *>(mem_alloc(r->len + 1, nullptr));
	if (!copy)
		return ENOMEM;
	std::memcpy(copy, r->str, r->len);
	copy[r->len] = '\0';
	*valp = copy;
	*lenp = r->len;
	return 0;
}

int redis_cmd_get_bytes(char **valp, size_t *lenp, const char *command,
			const struct pl *key)
{
	if (!valp || !lenp)
		return EINVAL;
	*valp = nullptr;
	*lenp = 0;
	if (!command || !key)
		return 0;

	redis_cmd cmd{};
	const enum memstore_op op = memstore_get_op(command);
	switch (op) {
	case MEMSTORE_GET:
		cmd = cmd2("LINDEX", key, "0", 1);
		break;
	case MEMSTORE_LPOP:
		cmd = cmd1("LPOP", key);
		break;
	case MEMSTORE_RPOP:
		cmd = cmd1("RPOP", key);
		break;
	case MEMSTORE_DEL: {
		cmd = cmd1("DEL", key);
		long long n = run_int("DEL", &cmd, 1);
		if (n < 0)
			return EIO;
		if (n > 0 && str_dup(valp, "") == 0)
			*lenp = 0;
		return 0;
	}
	default:
		return 0;
	}
	reply_ptr r = run(cmd.argv[0], &cmd, 1);
	if (!r)
		return EIO;
	return bulk_copy(valp, lenp, r.get(), cmd.argv[0]);
}

/* A time-out member in milliseconds; false (logged) when it is bad. */
static bool timeout_read(const struct odict *o, const char *name,
			 unsigned *msp)
{
	long long v = 0;
	int err = cxx::odict_int_range(o, name, 1, TIMEOUT_MAX_MS, &v);
	if (err == ENOENT)
		return true;
	if (err) {
		DEBUG_WARNING("redis-config: %s must be 1 to %u ms\n", name,
			      TIMEOUT_MAX_MS);
		return false;
	}
	*msp = static_cast<unsigned>(v);
	return true;
}

/* The server described by an object; false (logged) when it is bad. */
static bool conf_read(redis_conf *c, const struct odict *o)
{
	const struct odict_entry *host = odict_lookup(o, "host");
	if (host && (host->type != ODICT_STRING || !*host->u.str)) {
		DEBUG_WARNING("redis-config: host must be a name or an "
			      "address\n");
		return false;
	}
	c->host = host ? host->u.str : "127.0.0.1";

	long long v = 0;
	int err = cxx::odict_int_range(o, "port", 1, 65535, &v);
	if (err && err != ENOENT) {
		DEBUG_WARNING("redis-config: port must be 1 to 65535\n");
		return false;
	}
	c->port = err ? 6379 : static_cast<int>(v);

	const struct odict_entry *pw = odict_lookup(o, "password");
	if (pw && pw->type != ODICT_STRING) {
		DEBUG_WARNING("redis-config: password must be a string\n");
		return false;
	}
	c->password = pw ? pw->u.str : "";

	err = cxx::odict_int_range(o, "database", 0, 1 << 20, &v);
	if (err && err != ENOENT) {
		DEBUG_WARNING("redis-config: database must be a number "
			      "from 0\n");
		return false;
	}
	c->database = err ? 0 : v;

	return timeout_read(o, "connect_timeout_ms", &c->connect_ms) &&
	       timeout_read(o, "command_timeout_ms", &c->command_ms);
}

static void conf_set(const redis_conf *c)
{
	{
		std::scoped_lock lk(conf_lock);
		if (c)
			conf = *c;
	}
	enabled = c != nullptr;
	++conf_gen;
	if (c)
		DEBUG_NOTICE("scripts' store on Redis at %s:%d, database "
			     "%lld\n",
			     c->host.c_str(), c->port, c->database);
}

static int conf_object(const struct odict *o)
{
	redis_conf c;
	try {
		if (!conf_read(&c, o)) {
			DEBUG_WARNING("redis-config ignored: scripts use the "
				      "built-in store\n");
			conf_set(nullptr);
			return EINVAL;
		}
		conf_set(&c);
	} catch (const std::bad_alloc &) {
		conf_set(nullptr);
		return ENOMEM;
	}
	return 0;
}

int redis_init(const char *config)
{
	if (!config)
		return 0;
	struct odict *o = nullptr;
	int err = cxx::json_decode_object(&o, config);
	if (err) {
		DEBUG_WARNING("redis-config is no JSON object: scripts use "
			      "the built-in store\n");
		conf_set(nullptr);
		return EINVAL;
	}
	err = conf_object(o);
	mem_deref(o);
	return err;
}

int redis_configure(const struct odict *config)
{
	const struct odict_entry *e =
		config ? odict_lookup(config, "redis-config") : nullptr;
	if (!e) {
		conf_set(nullptr);
		return 0;
	}
	if (e->type == ODICT_STRING)
		return redis_init(e->u.str);
	if (e->type != ODICT_OBJECT) {
		DEBUG_WARNING("redis-config is no JSON object: scripts use "
			      "the built-in store\n");
		conf_set(nullptr);
		return EINVAL;
	}
	return conf_object(e->u.odict);
}

bool redis_enabled(void)
{
	return enabled.load();
}

int redis_connect(void **handlep)
{
	if (handlep)
		*handlep = nullptr;
	return 0;
}

int redis_disconnect(void *handle)
{
	(void)handle;
	return 0;
}

void redis_destroy(void)
{
	conf_set(nullptr);
}
