/*
 * The keys of the configuration, in one table: every module that reads the
 * configuration object reads some of them. A key no module reads is most
 * often a typo that would silently leave a default in place.
 */
#pragma once

struct odict;

/* Whether some module reads key from the configuration. */
bool config_key_known(const char *key);

/* Warn about each key of conf that no module reads, by name. */
void config_keys_check(const struct odict *conf);
