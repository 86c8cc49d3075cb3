/* In-process key-value store shared by all scripts, with expiry. */
#pragma once

#include <cstddef>
#include <cstdint>

struct odict;
struct pl;

/* false: create the lock at start-up; true: destroy the store at exit. */
void memstore_init(bool destroy);
/* "store_key_max" and "store_value_max" (bytes, defaults 4096 and 1 MiB)
 * and "store_size_max" (bytes, default 256 MiB) from the configuration;
 * nullptr restores the defaults. */
void memstore_configure(const struct odict *conf);
/* Longest key and value in bytes that a SET or push stores. */
void memstore_set_limits(size_t key_max, size_t value_max);
/* What a key and a value count towards the store's size beyond their
 * bytes: the store's own memory for each. */
enum : size_t {
	MEMSTORE_KEY_OVERHEAD = 192,
	MEMSTORE_VALUE_OVERHEAD = 96,
};
/* Most bytes the store holds, keys and values with their overheads. */
void memstore_set_size_max(size_t bytes);
/* Bytes the store holds now, counted as for memstore_set_size_max. */
size_t memstore_size(void);
/* Drop expired entries; called every second by the control API thread. */
int memstore_timer_prune(void);
/* SET, PUSH/RPUSH, LPUSH, EXPIRE; 0 or an errno. A key or value over its
 * limit is refused with ENOMEM, a value the store has no room for within
 * its size (a SET counts the values it replaces as freed) with ENOSPC;
 * neither stores anything. */
int memstore_cmd_set(const char *command, const char *key, const char *value);
/* GET, POP, LPOP, RPOP, DEL; a mem string the caller derefs, or nullptr. */
char *memstore_cmd_get(const char *command, const char *key);
/* The same for byte strings (NUL included; nullptr is none); the answer
 * is NUL-terminated and its length without the NUL goes to *lenp. */
int memstore_cmd_set_bytes(const char *command, const struct pl *key,
			   const struct pl *value);
char *memstore_cmd_get_bytes(const char *command, const struct pl *key,
			     size_t *lenp);
/* What a command word asks for; the Redis store reads commands through the
 * same table, so that both stores take exactly the same words. */
enum memstore_op {
	MEMSTORE_NONE = 0,
	MEMSTORE_SET,
	MEMSTORE_RPUSH,
	MEMSTORE_LPUSH,
	MEMSTORE_EXPIRE,
	MEMSTORE_GET,
	MEMSTORE_LPOP,
	MEMSTORE_RPOP,
	MEMSTORE_DEL,
};
/* The operation of a set (SET, PUSH, RPUSH, LPUSH, EXPIRE) or get (GET,
 * POP, LPOP, RPOP, DEL) command, case-insensitive; MEMSTORE_NONE else. */
enum memstore_op memstore_set_op(const char *command);
enum memstore_op memstore_get_op(const char *command);
/* The seconds of EXPIRE as strtoull reads the value; false for none. */
bool memstore_ttl_parse(uint64_t *ttl, const struct pl *value);
/* Whether a key and value of these lengths may be stored. */
bool memstore_fits(size_t key_len, size_t value_len);
int memstore_key_set(const char *key, const char *value);
char *memstore_key_get(const char *key);
int memstore_lpush(const char *key, const char *value);
int memstore_rpush(const char *key, const char *value);
void memstore_push(const char *key, const char *value);
char *memstore_lpop(const char *key);
char *memstore_rpop(const char *key);
char *memstore_pop(const char *key);
int memstore_delete(const char *key);
int memstore_expire(const char *key, uint64_t ttl_seconds);
/* Listing on standard output in creation order. */
void memstore_debug(void);
