/*
 * In-process key-value store shared by all scripts.
 *
 * Every operation runs under one mutex and first drops the entries whose
 * expiry has been reached, so an expired key is never seen, even between
 * the one-second pruning ticks of the control API thread.
 *
 * Nothing here walks all entries (except the destroy and debug listing,
 * which must): keys are found through a hash index, expiries through an
 * index ordered by expiry time, and the creation order is kept by linking
 * each entry into a list in O(1). An operation therefore costs the same
 * with a hundred or a million keys. The key index is in memstore_index.h;
 * the text and command forms that scripts and the Redis store use are in
 * memstore_cmd.cpp.
 */
#include <re.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string_view>
#include <vector>
#include "script/memstore.h"
#include "script/memstore_index.h"
#include "script/memstore_internal.h"
#include "cxx/json.h"
#include "cxx/log_limit.h"

#define DEBUG_MODULE "memstore"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

struct memstore_entry;

/*
 * Expiry index: one bucket per expiry millisecond, in time order. Entries
 * due at the same millisecond are linked into their bucket's list, so
 * clearing an expiry unlinks in O(1) without rebalancing a tree of all
 * expiring keys; a bucket goes when its list is empty. Expiries set with
 * one TTL arrive in time order and land in the last bucket.
 */
using memstore_expiry_index = std::map<uint64_t, struct list>;

struct memstore_value {
	struct le le;	  /* in the entry's values; the list holds the ref */
	const char *data; /* no ref: points into this allocation's tail */
	size_t len;
};

struct memstore_entry {
	struct le le;	 /* in memstore_entries; the list holds the ref */
	const char *key; /* no ref: points into this allocation's tail */
	size_t key_len;
	size_t cost;	     /* key and values, for store_size_max */
	size_t hash;	     /* of the key, for the key index */
	struct list values;  /* memstore_value, left (head) to right (tail) */
	uint64_t expires_at; /* ms on the monotonic clock, if has_expiry */
	bool has_expiry;
	struct le expiry_le; /* in its expiry bucket, if has_expiry; no ref */
	memstore_expiry_index::iterator bucket; /* valid if has_expiry */
};

/*
 * The whole store. It is created on first use and never destroyed, so that
 * a script thread still running while the process exits finds a valid
 * (empty) store instead of a destroyed mutex.
 */
struct memstore {
	std::mutex lock;
	uint64_t hash_key[2]; /* random per process, see key_hash() */
	struct list entries = LIST_INIT; /* creation order; owns the entries */
	memstore_key_index<memstore_entry> index;
	memstore_expiry_index expiry;
	size_t used = 0; /* the cost of all entries, see store_size_max */
};

static struct memstore *memstore_alloc(void) noexcept
{
	auto *s = new (std::nothrow) memstore{};
	if (!s)
		return nullptr;
	try {
		std::random_device rd;
		for (uint64_t &k : s->hash_key)
			k = (static_cast<uint64_t>(rd()) << 32) ^ rd();
	} catch (...) {
		/* No entropy source: the fixed key still hashes correctly. */
		s->hash_key[0] = 0x0706050403020100ull;
		s->hash_key[1] = 0x0f0e0d0c0b0a0908ull;
	}
	return s;
}

static struct memstore *memstore_get(void) noexcept
{
	static struct memstore *store = memstore_alloc();
	return store;
}

/*
 * Longest key and value a SET or push stores, in bytes. Scripts choose
 * both and the store lives as long as the process, so one script must not
 * hold the memory of all. Set at start-up, read by every script thread.
 */
enum : size_t {
	KEY_MAX_DEFAULT = 4096,
	VALUE_MAX_DEFAULT = 1u << 20,
	SIZE_MAX_DEFAULT = 256u << 20,
};
static std::atomic<size_t> key_max{KEY_MAX_DEFAULT};
static std::atomic<size_t> value_max{VALUE_MAX_DEFAULT};

/*
 * Most bytes the whole store holds, counted as key and value bytes plus
 * the bookkeeping of each (MEMSTORE_KEY_OVERHEAD, MEMSTORE_VALUE_OVERHEAD,
 * about what an entry with its index slot and a value cost), so that
 * millions of empty values are bounded as well as a few large ones.
 */
static std::atomic<size_t> size_max{SIZE_MAX_DEFAULT};

/* Refusals of a full store, logged at most once in 10 s. */
static cxx::log_limit full_log;

static size_t key_cost(size_t len) noexcept
{
	return len + MEMSTORE_KEY_OVERHEAD;
}

static size_t value_cost(size_t len) noexcept
{
	return len + MEMSTORE_VALUE_OVERHEAD;
}

void memstore_set_size_max(size_t bytes)
{
	size_max = bytes;
}

void memstore_set_limits(size_t keys, size_t values)
{
	key_max = keys;
	value_max = values;
}

/* A byte limit from the configuration: the default when it is absent, not
 * a number or below 1 (a store that refuses every key is no store). */
static size_t limit_read(const struct odict *conf, const char *name,
			 size_t def)
{
	long long v = cxx::odict_int(conf, name, static_cast<long long>(def));
	if (v < 1) {
		DEBUG_WARNING("%s %lld is not a positive number of bytes, "
			      "using %zu\n",
			      name, v, def);
		return def;
	}
	return static_cast<size_t>(v);
}

void memstore_configure(const struct odict *conf)
{
	memstore_set_limits(
		limit_read(conf, "store_key_max", KEY_MAX_DEFAULT),
		limit_read(conf, "store_value_max", VALUE_MAX_DEFAULT));
	memstore_set_size_max(
		limit_read(conf, "store_size_max", SIZE_MAX_DEFAULT));
}

/* Milliseconds on a clock that never goes back (tmr_jiffies may). */
static uint64_t now_ms(void) noexcept
{
	using namespace std::chrono;
	return static_cast<uint64_t>(
		duration_cast<milliseconds>(
			steady_clock::now().time_since_epoch())
			.count());
}

static inline uint64_t rotl(uint64_t x, int b)
{
	return (x << b) | (x >> (64 - b));
}

/*
 * SipHash-2-4 with the store's random key. Keys often come from outside
 * (user names, addresses); a keyed hash keeps anyone who chooses keys from
 * piling them into one probe run and turning lookups into scans.
 */
static size_t key_hash(const struct memstore *s, std::string_view key)
{
	uint64_t v0 = s->hash_key[0] ^ 0x736f6d6570736575ull;
	uint64_t v1 = s->hash_key[1] ^ 0x646f72616e646f6dull;
	uint64_t v2 = s->hash_key[0] ^ 0x6c7967656e657261ull;
	uint64_t v3 = s->hash_key[1] ^ 0x7465646279746573ull;
	auto round = [&] {
		v0 += v1;
		v1 = rotl(v1, 13);
		v1 ^= v0;
		v0 = rotl(v0, 32);
		v2 += v3;
		v3 = rotl(v3, 16);
		v3 ^= v2;
		v0 += v3;
		v3 = rotl(v3, 21);
		v3 ^= v0;
		v2 += v1;
		v1 = rotl(v1, 17);
		v1 ^= v2;
		v2 = rotl(v2, 32);
	};
	const auto *p = reinterpret_cast<const unsigned char *>(key.data());
	const size_t len = key.size();
	size_t i = 0;
	for (; i + 8 <= len; i += 8) {
		uint64_t m = 0;
		for (int b = 0; b < 8; ++b)
			m |= static_cast<uint64_t>(p[i + b]) << (8 * b);
		v3 ^= m;
		round();
		round();
		v0 ^= m;
	}
	uint64_t last = static_cast<uint64_t>(len) << 56;
	for (int b = 0; i + b < len; ++b)
		last |= static_cast<uint64_t>(p[i + b]) << (8 * b);
	v3 ^= last;
	round();
	round();
	v0 ^= last;
	v2 ^= 0xff;
	for (int r = 0; r < 4; ++r)
		round();
	return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
}

/* The bytes are stored behind the value, in the same allocation, with a
 * NUL after them for the text forms. */
static struct memstore_value *value_alloc(std::string_view bytes) noexcept
{
	auto *v = static_cast<struct memstore_value *>(mem_zalloc(
		sizeof(struct memstore_value) + bytes.size() + 1, nullptr));
	if (!v)
		return nullptr;
	char *data = reinterpret_cast<char *>(v + 1);
	std::memcpy(data, bytes.data(), bytes.size());
	data[bytes.size()] = '\0';
	v->data = data;
	v->len = bytes.size();
	return v;
}

/* A NUL-terminated mem copy of a value for the caller and its length (to
 * *lenp if given); nullptr when out of memory. */
static char *value_copy(const struct memstore_value *v, size_t *lenp) noexcept
{
	auto *copy = static_cast<char *>(mem_alloc(v->len + 1, nullptr));
	if (!copy)
		return nullptr;
	std::memcpy(copy, v->data, v->len + 1);
	if (lenp)
		*lenp = v->len;
	return copy;
}

static void entry_destructor(void *arg) noexcept
{
	auto *e = static_cast<struct memstore_entry *>(arg);
	list_flush(&e->values);
	e->~memstore_entry();
}

/* The key is stored behind the entry, in the same allocation. */
static struct memstore_entry *entry_alloc(std::string_view key,
					  size_t hash) noexcept
{
	void *mem = mem_zalloc(sizeof(struct memstore_entry) + key.size() + 1,
			       entry_destructor);
	if (!mem)
		return nullptr;
	auto *e = new (mem) memstore_entry{};
	char *text = reinterpret_cast<char *>(e + 1);
	std::memcpy(text, key.data(), key.size());
	text[key.size()] = '\0';
	e->key = text;
	e->key_len = key.size();
	e->cost = key_cost(key.size());
	e->hash = hash;
	list_init(&e->values);
	return e;
}

static void entry_clear_expiry(struct memstore *s, struct memstore_entry *e)
{
	if (!e->has_expiry)
		return;
	list_unlink(&e->expiry_le);
	if (list_isempty(&e->bucket->second))
		s->expiry.erase(e->bucket);
	e->has_expiry = false;
	e->expires_at = 0;
}

/* Unlinks the entry from every index and releases it. */
static void entry_remove(struct memstore *s, struct memstore_entry *e)
{
	entry_clear_expiry(s, e);
	s->used -= e->cost;
	s->index.erase(e);
	list_unlink(&e->le);
	mem_deref(e);
}

/* Drops every entry whose expiry time has been reached (equal included). */
static void prune(struct memstore *s, uint64_t now)
{
	while (!s->expiry.empty()) {
		auto first = s->expiry.begin();
		if (first->first > now)
			break;
		/* The last entry's removal also drops the bucket. */
		entry_remove(s, static_cast<struct memstore_entry *>(
					list_head(&first->second)->data));
	}
}

static struct memstore_entry *find(struct memstore *s, std::string_view key)
{
	return s->index.find(key, key_hash(s, key));
}

/* A new entry with no values and no expiry; nullptr when out of memory. */
static struct memstore_entry *create(struct memstore *s, std::string_view key)
{
	struct memstore_entry *e = entry_alloc(key, key_hash(s, key));
	if (!e)
		return nullptr;
	try {
		s->index.insert(e);
	} catch (const std::bad_alloc &) {
		mem_deref(e);
		return nullptr;
	}
	list_append(&s->entries, &e->le, e);
	s->used += e->cost;
	return e;
}

/* Releases every value of an entry (the key stays). */
static void values_clear(struct memstore *s, struct memstore_entry *e)
{
	list_flush(&e->values);
	s->used -= e->cost - key_cost(e->key_len);
	e->cost = key_cost(e->key_len);
}

/* Links a new value in at the left or right end. */
static void value_add(struct memstore *s, struct memstore_entry *e,
		      struct memstore_value *v, bool left)
{
	if (left)
		list_prepend(&e->values, &v->le, v);
	else
		list_append(&e->values, &v->le, v);
	e->cost += value_cost(v->len);
	s->used += value_cost(v->len);
}

/*
 * Whether the store has room for a value of len bytes, on the entry e
 * (nullptr: a new key of key_len bytes), once the values of e are released
 * if replace. The store is shared by every script for the life of the
 * process: a full one refuses, and says so now and then.
 */
static bool room(const struct memstore *s, const struct memstore_entry *e,
		 size_t key_len, size_t len, bool replace, uint64_t now)
{
	size_t need = value_cost(len) + (e ? 0 : key_cost(key_len));
	size_t frees = e && replace ? e->cost - key_cost(e->key_len) : 0;
	const size_t max = size_max.load();
	const size_t kept = s->used - frees;
	if (kept <= max && need <= max - kept)
		return true;
	unsigned held = 0;
	if (!full_log.pass(now, &held))
		return false;
	if (held)
		DEBUG_WARNING("store full: %zu bytes refused, %zu of "
			      "store_size_max %zu in use (and %u refusals "
			      "not logged)\n",
			      need, s->used, max, held);
	else
		DEBUG_WARNING("store full: %zu bytes refused, %zu of "
			      "store_size_max %zu in use\n",
			      need, s->used, max);
	return false;
}

/* Takes the lock and prunes; the guard releases it. */
class memstore_session
{
public:
	explicit memstore_session(struct memstore *s) noexcept : s_(s)
	{
		if (!s_)
			return;
		s_->lock.lock();
		now_ = now_ms();
		prune(s_, now_);
	}
	~memstore_session()
	{
		if (s_)
			s_->lock.unlock();
	}
	memstore_session(const memstore_session &) = delete;
	memstore_session &operator=(const memstore_session &) = delete;
	struct memstore *store() const noexcept { return s_; }
	uint64_t now() const noexcept { return now_; }

private:
	struct memstore *s_;
	uint64_t now_ = 0;
};

void memstore_init(bool destroy)
{
	struct memstore *s = memstore_get();
	if (!destroy || !s)
		return;

	memstore_session ses(s);
	while (!list_isempty(&s->entries))
		entry_remove(s, static_cast<struct memstore_entry *>(
					list_head(&s->entries)->data));
	/* Give the index memory back as well. */
	s->index.clear();
}

size_t memstore_size(void)
{
	memstore_session ses(memstore_get());
	return ses.store() ? ses.store()->used : 0;
}

int memstore_timer_prune(void)
{
	memstore_session ses(memstore_get());
	return ses.store() ? 0 : ENOMEM;
}

bool memstore_fits(size_t key_len, size_t value_len)
{
	return key_len <= key_max.load() && value_len <= value_max.load();
}

/* Whether a key and value fit the limits; scripts choose both, and the
 * store is shared by every script for the life of the process. */
static bool fits(std::string_view key, std::string_view value) noexcept
{
	return memstore_fits(key.size(), value.size());
}

int memstore_view_set(std::string_view key, std::string_view value)
{
	if (!fits(key, value))
		return ENOMEM;

	memstore_session ses(memstore_get());
	struct memstore *s = ses.store();
	if (!s)
		return ENOMEM;

	struct memstore_entry *e = find(s, key);
	if (!room(s, e, key.size(), value.size(), true, ses.now()))
		return ENOSPC;

	/* The value first: when it cannot be made, nothing has changed. */
	struct memstore_value *v = value_alloc(value);
	if (!v)
		return ENOMEM;

	if (!e) {
		e = create(s, key);
		if (!e) {
			mem_deref(v);
			return ENOMEM;
		}
	}
	values_clear(s, e);
	entry_clear_expiry(s, e);
	value_add(s, e, v, false);
	return 0;
}

char *memstore_view_get(std::string_view key, size_t *lenp)
{
	memstore_session ses(memstore_get());
	struct memstore *s = ses.store();
	if (!s)
		return nullptr;

	struct memstore_entry *e = find(s, key);
	if (!e || list_isempty(&e->values))
		return nullptr;
	auto *v = static_cast<struct memstore_value *>(
		list_head(&e->values)->data);
	return value_copy(v, lenp);
}

int memstore_view_push(std::string_view key, std::string_view value, bool left)
{
	if (!fits(key, value))
		return ENOMEM;

	memstore_session ses(memstore_get());
	struct memstore *s = ses.store();
	if (!s)
		return ENOMEM;

	struct memstore_entry *e = find(s, key);
	if (!room(s, e, key.size(), value.size(), false, ses.now()))
		return ENOSPC;

	struct memstore_value *v = value_alloc(value);
	if (!v)
		return ENOMEM;

	if (!e) {
		e = create(s, key);
		if (!e) {
			mem_deref(v);
			return ENOMEM;
		}
	}
	/* An existing expiry stays as it is. */
	value_add(s, e, v, left);
	return 0;
}

char *memstore_view_pop(std::string_view key, bool left, size_t *lenp)
{
	memstore_session ses(memstore_get());
	struct memstore *s = ses.store();
	if (!s)
		return nullptr;

	struct memstore_entry *e = find(s, key);
	if (!e)
		return nullptr;

	char *data = nullptr;
	struct le *le = left ? list_head(&e->values) : list_tail(&e->values);
	if (le) {
		auto *v = static_cast<struct memstore_value *>(le->data);
		list_unlink(&v->le);
		e->cost -= value_cost(v->len);
		s->used -= value_cost(v->len);
		data = value_copy(v, lenp);
		mem_deref(v);
	}
	if (list_isempty(&e->values))
		entry_remove(s, e);
	return data;
}

int memstore_view_delete(std::string_view key)
{
	memstore_session ses(memstore_get());
	struct memstore *s = ses.store();
	if (!s)
		return ENOMEM;

	struct memstore_entry *e = find(s, key);
	if (!e)
		return ENOENT;
	entry_remove(s, e);
	return 0;
}

int memstore_view_expire(std::string_view key, uint64_t ttl_seconds)
{
	memstore_session ses(memstore_get());
	struct memstore *s = ses.store();
	if (!s)
		return ENOMEM;

	struct memstore_entry *e = find(s, key);
	if (!e)
		return ENOENT;
	if (ttl_seconds == 0) {
		entry_remove(s, e);
		return 0;
	}

	/* A TTL too large for the clock saturates: it then never expires. */
	const uint64_t now = ses.now();
	uint64_t at = UINT64_MAX;
	if (ttl_seconds <= (UINT64_MAX - now) / 1000)
		at = now + ttl_seconds * 1000;

	if (e->has_expiry && e->expires_at == at)
		return 0;

	/* Find or make the bucket before dropping the old one, so that
	 * running out of memory leaves the entry as it was. Expiries set with
	 * one TTL arrive in time order, so the end is the usual place. */
	memstore_expiry_index::iterator bucket;
	try {
		bucket = s->expiry.try_emplace(s->expiry.end(), at,
					       list{nullptr, nullptr});
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	entry_clear_expiry(s, e);
	list_append(&bucket->second, &e->expiry_le, e);
	e->bucket = bucket;
	e->expires_at = at;
	e->has_expiry = true;
	return 0;
}

void memstore_debug(void)
{
	memstore_session ses(memstore_get());
	struct memstore *s = ses.store();
	if (!s)
		return;

	std::printf("--- memstore debug ---\n");
	for (struct le *le = list_head(&s->entries); le; le = le->next) {
		auto *e = static_cast<struct memstore_entry *>(le->data);
		/* Written by length: a key may hold NUL bytes. */
		std::fputs("key=", stdout);
		std::fwrite(e->key, 1, e->key_len, stdout);
		if (e->has_expiry) {
			uint64_t left = e->expires_at > ses.now()
						? e->expires_at - ses.now()
						: 0;
			std::printf(" ttl_ms=%llu\n",
				    static_cast<unsigned long long>(left));
		} else {
			std::printf(" ttl_ms=none\n");
		}
	}
	std::fflush(stdout);
}
