/*
 * In-process store: its text and command forms. Scripts reach the store
 * through command words (SET, LPUSH, GET, ...), which the Redis store
 * reads through the same table, so that both stores take exactly the
 * same words; the store itself (memstore.cpp) works on byte strings.
 */
#include <re.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "script/memstore.h"
#include "script/memstore_internal.h"

int memstore_key_set(const char *key, const char *value)
{
	if (!key || !value)
		return EINVAL;
	return memstore_view_set(key, value);
}

char *memstore_key_get(const char *key)
{
	return key ? memstore_view_get(key, nullptr) : nullptr;
}

int memstore_lpush(const char *key, const char *value)
{
	if (!key)
		return EINVAL;
	return value ? memstore_view_push(key, value, true) : ENOMEM;
}

int memstore_rpush(const char *key, const char *value)
{
	if (!key)
		return EINVAL;
	return value ? memstore_view_push(key, value, false) : ENOMEM;
}

void memstore_push(const char *key, const char *value)
{
	(void)memstore_rpush(key, value);
}

char *memstore_lpop(const char *key)
{
	return key ? memstore_view_pop(key, true, nullptr) : nullptr;
}

char *memstore_rpop(const char *key)
{
	return key ? memstore_view_pop(key, false, nullptr) : nullptr;
}

char *memstore_pop(const char *key)
{
	return memstore_lpop(key);
}

int memstore_delete(const char *key)
{
	return key ? memstore_view_delete(key) : EINVAL;
}

int memstore_expire(const char *key, uint64_t ttl_seconds)
{
	return key ? memstore_view_expire(key, ttl_seconds) : EINVAL;
}

/* Upper-cases the command into a 16-byte buffer: only 15 characters count. */
static void command_word(char (&word)[16], const char *command)
{
	size_t i = 0;
	for (; i < sizeof(word) - 1 && command[i]; ++i)
		word[i] = static_cast<char>(
			std::toupper(static_cast<unsigned char>(command[i])));
	word[i] = '\0';
}

/* The TTL of EXPIRE as strtoull reads it: leading blanks and a sign, then
 * digits; anything after them is ignored. false when no number begins. */
static bool ttl_parse(uint64_t *ttl, std::string_view value)
{
	size_t i = 0;
	while (i < value.size() &&
	       std::isspace(static_cast<unsigned char>(value[i])))
		++i;
	/* The bytes may not end in a NUL; 31 of them overflow as all do. */
	char buf[32];
	size_t n = std::min(value.size() - i, sizeof(buf) - 1);
	std::memcpy(buf, value.data() + i, n);
	buf[n] = '\0';
	char *end = nullptr;
	*ttl = std::strtoull(buf, &end, 10);
	return end != buf;
}

static std::string_view bytes(const struct pl *pl)
{
	return {pl->p ? pl->p : "", pl->l};
}

enum memstore_op memstore_set_op(const char *command)
{
	if (!command)
		return MEMSTORE_NONE;
	char word[16];
	command_word(word, command);
	if (!std::strcmp(word, "SET"))
		return MEMSTORE_SET;
	if (!std::strcmp(word, "PUSH") || !std::strcmp(word, "RPUSH"))
		return MEMSTORE_RPUSH;
	if (!std::strcmp(word, "LPUSH"))
		return MEMSTORE_LPUSH;
	if (!std::strcmp(word, "EXPIRE"))
		return MEMSTORE_EXPIRE;
	return MEMSTORE_NONE;
}

enum memstore_op memstore_get_op(const char *command)
{
	if (!command)
		return MEMSTORE_NONE;
	char word[16];
	command_word(word, command);
	if (!std::strcmp(word, "GET"))
		return MEMSTORE_GET;
	if (!std::strcmp(word, "POP") || !std::strcmp(word, "LPOP"))
		return MEMSTORE_LPOP;
	if (!std::strcmp(word, "RPOP"))
		return MEMSTORE_RPOP;
	if (!std::strcmp(word, "DEL"))
		return MEMSTORE_DEL;
	return MEMSTORE_NONE;
}

bool memstore_ttl_parse(uint64_t *ttl, const struct pl *value)
{
	return ttl && value && ttl_parse(ttl, bytes(value));
}

int memstore_cmd_set_bytes(const char *command, const struct pl *key,
			   const struct pl *value)
{
	if (!command || !key || !value)
		return EINVAL;

	const std::string_view k = bytes(key), v = bytes(value);
	switch (memstore_set_op(command)) {
	case MEMSTORE_SET:
		return memstore_view_set(k, v);
	case MEMSTORE_RPUSH:
		return memstore_view_push(k, v, false);
	case MEMSTORE_LPUSH:
		return memstore_view_push(k, v, true);
	case MEMSTORE_EXPIRE: {
		uint64_t ttl;
		if (!ttl_parse(&ttl, v))
			return EINVAL; /* does not begin with a number */
		return memstore_view_expire(k, ttl);
	}
	default:
		return EINVAL;
	}
}

int memstore_cmd_set(const char *command, const char *key, const char *value)
{
	if (!key || !value)
		return EINVAL;
	struct pl k, v;
	pl_set_str(&k, key);
	pl_set_str(&v, value);
	return memstore_cmd_set_bytes(command, &k, &v);
}

char *memstore_cmd_get_bytes(const char *command, const struct pl *key,
			     size_t *lenp)
{
	if (!command || !key)
		return nullptr;

	const std::string_view k = bytes(key);
	switch (memstore_get_op(command)) {
	case MEMSTORE_GET:
		return memstore_view_get(k, lenp);
	case MEMSTORE_LPOP:
		return memstore_view_pop(k, true, lenp);
	case MEMSTORE_RPOP:
		return memstore_view_pop(k, false, lenp);
	case MEMSTORE_DEL: {
		if (memstore_view_delete(k))
			return nullptr;
		char *empty = nullptr;
		if (str_dup(&empty, "") == 0 && lenp)
			*lenp = 0;
		return empty;
	}
	default:
		return nullptr;
	}
}

char *memstore_cmd_get(const char *command, const char *key)
{
	if (!key)
		return nullptr;
	struct pl k;
	pl_set_str(&k, key);
	return memstore_cmd_get_bytes(command, &k, nullptr);
}
