/* Blocking HTTP requests for scripts, on libcurl's easy interface. */
#pragma once

#include <re.h>

/* Global libcurl set-up, once at start before any script runs. */
int curl_cli_init(void);
void curl_cli_close(void);
/* "http_timeout" (seconds, default 30, every request ends by then), the
 * most bytes of an answer body "http_body_max" (default 16 MiB) and of a
 * downloaded file "http_download_max" (default 256 MiB), the redirects
 * every request follows "curl_max_redirects" (0 to 100, default 10; one
 * more fails the request as a failed transfer does), and the default
 * credentials of curl_post, "http_default_user" and
 * "http_default_password" (none by default); nullptr restores the
 * defaults. Call at start-up; safe against concurrent requests. */
void curl_cli_configure(const struct odict *conf);

/* 0 and the malloc'd body (free it) for a 200; 1 otherwise, also for a
 * body over "http_body_max", which is not read further. */
int curl_get(const char *url, char **answer);
/* 0 and the body for a 200; else the HTTP status, or 1 when none came (a
 * body over "http_body_max" fails the transfer: 200 then). */
int curl_post(const char *url, const char *body, char **answer,
	      const char *user, const char *password);
/* 0 and {"Content-Type":..,"Content-Length":..} in buffer; 1 on failure. */
int curl_get_head(const char *url, char *buffer /* 512 bytes */);
/* 0 for a 200; 1 when the request failed, another status came back or the
 * body is over "http_download_max" (what was received stays in the file,
 * at most that much); -1 when path cannot be written. */
int curl_download_file(const char *url, const char *path);
