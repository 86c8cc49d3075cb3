/* In-process store, inside: its operations on byte strings, which the
 * text and command forms (memstore_cmd.cpp) take to the store
 * (memstore.cpp). Each takes the store's lock; the answers are mem
 * strings, NUL-terminated, their length without the NUL to *lenp if
 * given. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

/* SET: the key's only value; 0, ENOMEM or ENOSPC. */
int memstore_view_set(std::string_view key, std::string_view value);
/* GET: the key's first value, or nullptr. */
char *memstore_view_get(std::string_view key, size_t *lenp);
/* LPUSH (left) or RPUSH; 0, ENOMEM or ENOSPC. */
int memstore_view_push(std::string_view key, std::string_view value,
		       bool left);
/* LPOP (left) or RPOP: the value taken, or nullptr. */
char *memstore_view_pop(std::string_view key, bool left, size_t *lenp);
/* DEL: 0, or ENOENT for no such key (ENOMEM for no store). */
int memstore_view_delete(std::string_view key);
/* EXPIRE: 0, ENOENT or ENOMEM; a TTL of 0 deletes the key. */
int memstore_view_expire(std::string_view key, uint64_t ttl_seconds);
