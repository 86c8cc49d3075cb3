/* Placeholder until the store is built. */
#include <re.h>
#include "memstore.h"

void memstore_init(bool) {}
int memstore_timer_prune(void) { return 0; }
int memstore_cmd_set(const char *, const char *, const char *) { return EINVAL; }
char *memstore_cmd_get(const char *, const char *) { return nullptr; }
