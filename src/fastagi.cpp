/* Placeholder until the client is built. */
#include "fastagi.h"

int fastagi(const char *, int, const char *, char **) { return -1; }
void fastagi_set_timeout(unsigned) {}
