/* Script runner, inside: the standard library's functions that a run may
 * not have as Lua ships them, because they reach process-wide C state or
 * can run for ever inside one call. */
#pragma once

#include <lua.hpp>

/* Replace them in a state whose standard libraries are open. */
void luacall_lib_open(lua_State *L);

/* End what a run changed outside Lua (its locale); the next run draws
 * from a generator seeded anew. On the run's thread. */
void luacall_lib_run_end(lua_State *L);
