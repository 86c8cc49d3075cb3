/* Placeholder until the runner is built. */
#include "luacall.h"

int lua_get(char **, const char *, const char *, ...) { return 1; }
void lua_request(const char *, lua_resp_handler *, void *, bool, const char *, ...) {}
void luacall_init(void) {}
void luacall_configure(const struct odict *) {}
void luacall_destroy(void) {}
void luacall_close_loop(void) {}
void lua_register_functions(struct lua_State *) {}
