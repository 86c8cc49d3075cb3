/* FastAGI client: one request over one short-lived TCP connection. */
#pragma once

/* 0 and a malloc'd reply; 1 nothing came back; negative on connect/send. */
int fastagi(const char *hostname, int portno, const char *data, char **reply);
/* Limit for connect, send and read ("fastagi_timeout", default 10 s). */
void fastagi_set_timeout(unsigned seconds);
