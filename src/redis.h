/* Stand-in for a Redis connection: scripts use the in-process store. */
#pragma once

int redis_init(const char *config);
int redis_connect(void **handlep);
int redis_disconnect(void *handle);
void redis_destroy(void);
