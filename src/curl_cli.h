/* Blocking HTTP requests for scripts, on libcurl's easy interface. */
#pragma once

#include <re.h>

/* Global libcurl set-up, once at start before any script runs. */
int curl_cli_init(void);
void curl_cli_close(void);
/* "http_timeout" and the default credentials of curl_post. */
void curl_cli_configure(const struct odict *conf);

int curl_get(const char *url, char **answer);
int curl_post(const char *url, const char *body, char **answer,
	      const char *user, const char *password);
int curl_get_head(const char *url, char *buffer /* 512 bytes */);
int curl_download_file(const char *url, const char *path);
