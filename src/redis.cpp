/* There is no Redis server: every function succeeds and holds nothing. */
#include "redis.h"

int redis_init(const char *config)
{
	(void)config;
	return 0;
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

void redis_destroy(void) {}
