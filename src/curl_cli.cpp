/* Placeholder until the client is built. */
#include "curl_cli.h"

int curl_cli_init(void) { return 0; }
void curl_cli_close(void) {}
void curl_cli_configure(const struct odict *) {}
int curl_get(const char *, char **) { return 1; }
int curl_post(const char *, const char *, char **, const char *, const char *) { return 1; }
int curl_get_head(const char *, char *) { return 1; }
int curl_download_file(const char *, const char *) { return 1; }
