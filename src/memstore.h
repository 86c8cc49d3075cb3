/* In-process key-value store shared by all scripts, with expiry. */
#pragma once

#include <cstdint>

/* false: create the lock at start-up; true: destroy the store at exit. */
void memstore_init(bool destroy);
/* Drop expired entries; called every second by the control API thread. */
int memstore_timer_prune(void);
/* SET, PUSH/RPUSH, LPUSH, EXPIRE; 0 or an errno. */
int memstore_cmd_set(const char *command, const char *key, const char *value);
/* GET, POP, LPOP, RPOP, DEL; a mem string the caller derefs, or nullptr. */
char *memstore_cmd_get(const char *command, const char *key);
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
