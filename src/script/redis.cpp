/*
 * The scripts' store on a Redis server, through hiredis.
 *
 * Every key is a Redis list: a plain value is a list of one, as in the
 * built-in store, so that SET, the pushes and the pops mix on one key with
 * the same results (GET reads the leftmost value, SET replaces the list).
 *
 * Each script thread keeps its own blocking connection (thread_local),
 * made on first use and closed when the thread ends. Every command has a
 * deadline, command_ms from its start on the monotonic clock, that bounds
 * all of it: the connect it needs (itself bounded by connect_ms), AUTH and
 * SELECT, the write and the reading of the complete reply. Every wait is a
 * poll() up to the deadline and every socket call is held to what is left
 * of it, so a Redis that is down, stopped or trickling its reply costs a
 * script an EIO result at the time-out, never a hung thread. A connection
 * that failed is dropped (never used again with half a reply in it) and
 * made again by the next command; after a time-out or a refused connection
 * the thread waits RETRY_MS before trying again, so a script busy with the
 * store is not held a time-out per command.
 */
#include <re.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include "script/memstore.h"
#include "script/redis.h"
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
/* conf.command_ms, read by every command without the lock. */
static std::atomic<unsigned> command_timeout{TIMEOUT_DEFAULT_MS};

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

/* Milliseconds left before a deadline; 0 once it has passed. */
static unsigned ms_left(uint64_t deadline)
{
	const uint64_t now = now_ms();
	return now < deadline ? static_cast<unsigned>(deadline - now) : 0;
}

using reply_ptr = std::unique_ptr<redisReply, void (*)(void *)>;

/*
 * Commands sent in one write, with all their replies read. Each argument
 * is passed with its length: keys and values are bytes.
 */
struct redis_cmd {
	int argc;
	const char *argv[3];
	size_t lens[3];
};

/* How an exchange with the server ended. */
enum class io_end { ok, failed, timed_out };

/*
 * Waits until the socket is ready for events, or the deadline. Then holds
 * the socket's own time-out (SO_RCVTIMEO, SO_SNDTIMEO) to what is left, so
 * that the one read or write hiredis makes next cannot block past the
 * deadline either (a write larger than the socket buffer would otherwise).
 */
static io_end wait_io(redisContext *c, short events, uint64_t deadline)
{
	for (;;) {
		const unsigned wait_ms = ms_left(deadline);
		if (!wait_ms)
			return io_end::timed_out;
		struct pollfd p = {c->fd, events, 0};
		const int n = poll(&p, 1, static_cast<int>(wait_ms));
		if (n > 0)
			break; /* also an error or hang-up: the call tells */
		if (n < 0 && errno != EINTR)
			return io_end::failed;
	}
	const unsigned left = ms_left(deadline);
	if (!left) /* a zero socket time-out would be none at all */
		return io_end::timed_out;
	return redisSetTimeout(c, tv_ms(left)) == REDIS_OK ? io_end::ok
							   : io_end::failed;
}

/* Whether hiredis failed on a socket's own time-out. */
static bool io_timed_out(const redisContext *c)
{
	return c->err == REDIS_ERR_IO &&
	       (errno == EAGAIN || errno == EWOULDBLOCK);
}

/*
 * Sends the commands and reads all their replies by the deadline; in
 * *lastp the last reply. hiredis buffers the commands and parses the
 * replies; the reads and writes are made here, each after a wait bounded
 * by the deadline, so a reply that trickles in ends at the deadline like
 * one that never comes.
 */
static io_end exchange(redisContext *c, const redis_cmd *cmds, size_t n,
		       uint64_t deadline, reply_ptr *lastp)
{
	lastp->reset();
	for (size_t i = 0; i < n; ++i) {
		/* hiredis 0.14 takes the pointers as non-const; it only
		 * reads them. */
		auto **argv = const_cast<const char **>(cmds[i].argv);
		if (redisAppendCommandArgv(c, cmds[i].argc, argv,
					   cmds[i].lens) != REDIS_OK)
			return io_end::failed;
	}
	int done = 0;
	while (!done) {
		const io_end w = wait_io(c, POLLOUT, deadline);
		if (w != io_end::ok)
			return w;
		if (redisBufferWrite(c, &done) != REDIS_OK)
			return io_timed_out(c) ? io_end::timed_out
					       : io_end::failed;
	}
	for (size_t i = 0; i < n; ++i) {
		void *r = nullptr;
		for (;;) {
			if (redisGetReplyFromReader(c, &r) != REDIS_OK)
				return io_end::failed;
			if (r)
				break;
			const io_end w = wait_io(c, POLLIN, deadline);
			if (w != io_end::ok)
				return w;
			if (redisBufferRead(c) != REDIS_OK)
				return io_timed_out(c) ? io_end::timed_out
						       : io_end::failed;
		}
		lastp->reset(static_cast<redisReply *>(r));
	}
	return io_end::ok;
}

/* What failed an exchange, for the log. */
static const char *io_why(const redisContext *c, io_end end)
{
	if (end == io_end::timed_out)
		return "time-out";
	return c && c->err ? c->errstr : "connection failed";
}

/* One command on a fresh connection (AUTH, SELECT), within the deadline
 * of the command it is made for: whether it got no error. */
static bool setup_command(redisContext *c, const char *cmd,
			  const std::string &arg, uint64_t deadline)
{
	const redis_cmd rc = {
		2, {cmd, arg.c_str()}, {std::strlen(cmd), arg.size()}};
	reply_ptr r{nullptr, freeReplyObject};
	const io_end end = exchange(c, &rc, 1, deadline, &r);
	if (end != io_end::ok) {
		fail(cmd, io_why(c, end));
		return false;
	}
	bool ok = r->type != REDIS_REPLY_ERROR;
	if (!ok)
		fail(cmd, r->str); /* the server's text, never the password */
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

/* The thread's connection, made when missing within the deadline of the
 * command it is made for; nullptr when there is none to be had now
 * (logged). */
static redisContext *link_get(uint64_t deadline)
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
	/* The connect is part of the command: held to what is left. */
	const unsigned connect_ms =
		std::min(c.connect_ms, std::max(ms_left(deadline), 1u));
	redisContext *ctx = redisConnectWithTimeout(c.host.c_str(), c.port,
						    tv_ms(connect_ms));
	bool ok = ctx && !ctx->err;
	if (!ok) {
		fail("connect", ctx ? ctx->errstr : "out of memory");
	} else {
		(void)redisEnableKeepAlive(ctx);
		ok = (c.password.empty() ||
		      setup_command(ctx, "AUTH", c.password, deadline)) &&
		     (c.database == 0 ||
		      setup_command(ctx, "SELECT", std::to_string(c.database),
				    deadline));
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

/* After a failed command the connection is in an unknown state, maybe
 * with part of a reply unread: drop it. A time-out also holds the thread
 * back for RETRY_MS. */
static void link_failed(const char *what, io_end end)
{
	fail(what, io_why(tlink.ctx, end));
	tlink.drop();
	if (end == io_end::timed_out)
		tlink.retry_at = now_ms() + RETRY_MS;
}

/* Runs the commands on the thread's connection within the command
 * time-out: the last reply, or nullptr when the connection failed (then
 * dropped and logged). */
static reply_ptr run(const char *what, const redis_cmd *cmds, size_t n)
{
	const uint64_t deadline = now_ms() + command_timeout.load();
	reply_ptr last{nullptr, freeReplyObject};
	redisContext *c = link_get(deadline);
	if (!c)
		return last;
	const io_end end = exchange(c, cmds, n, deadline, &last);
	if (end != io_end::ok) {
		last.reset();
		link_failed(what, end);
		return last;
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
		if (c) {
			conf = *c;
			command_timeout = c->command_ms;
		}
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
