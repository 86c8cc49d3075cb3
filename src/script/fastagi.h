/* FastAGI client: one request over one short-lived TCP connection. */
#pragma once

#include <sys/types.h>

struct odict;

/* 0 and a malloc'd reply (free it); 1 nothing came back; negative when
 * connecting, sending or the half-close failed or the time limit ran out. */
int fastagi(const char *hostname, int portno, const char *data, char **reply);
/* Make the reply of the n bytes read (n < 0: the read failed with errno);
 * the result is what fastagi() gives for it. */
int fastagi_reply(const char *buf, ssize_t n, char **reply);
/* Limit for connect, send and read each ("fastagi_timeout", default 10 s;
 * 0 restores the default). */
void fastagi_set_timeout(unsigned seconds);
/* Reads "fastagi_timeout" (seconds; absent or not positive: 10). */
void fastagi_configure(const struct odict *conf);
