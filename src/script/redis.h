/*
 * The scripts' store on a Redis server. With "redis-config" the functions
 * scripts call under Redis names act on Redis with the same results as the
 * built-in store; without it they stay on the built-in store.
 */
#pragma once

#include <cstddef>

struct odict;
struct pl;

/* Configuration given as JSON text; nullptr leaves the store as it is. */
int redis_init(const char *config);
/* "redis-config" of the configuration (an object, or its JSON text): 0;
 * EINVAL, logged, when it does not describe a server (built-in store). */
int redis_configure(const struct odict *conf);
/* Whether the scripts' store is on Redis. */
bool redis_enabled(void);
/* Script threads connect on first use and keep their connection: these
 * hand out a null handle and do nothing. */
int redis_connect(void **handlep);
int redis_disconnect(void *handle);
/* Back to the built-in store; threads close their connections. */
void redis_destroy(void);
/* SET, PUSH/RPUSH, LPUSH, EXPIRE as memstore_cmd_set_bytes, or EIO when
 * the server cannot be reached in time or refuses the command. */
int redis_cmd_set_bytes(const char *command, const struct pl *key,
			const struct pl *value);
/* GET, POP/LPOP, RPOP, DEL as memstore_cmd_get_bytes: 0 and in *valp a
 * NUL-terminated mem copy (nullptr for none) of *lenp bytes, or EIO. */
int redis_cmd_get_bytes(char **valp, size_t *lenp, const char *command,
			const struct pl *key);
