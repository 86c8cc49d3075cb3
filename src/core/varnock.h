/* Process-wide objects that the program's entry point owns. */
#pragma once

#include <re.h>
#include <atomic>

#define VARNOCK_VERSION "1.035"

/* False once termination has begun. */
extern std::atomic<bool> running;

/* The process's DNS client; borrowed, never released by the caller. */
void dnsc_get(struct dnsc **dnscp);
/* The shared HTTP client of the main loop, created on first use. */
void http_cli_get(struct http_cli **clip);
