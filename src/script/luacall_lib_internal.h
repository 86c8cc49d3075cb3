/* Script runner, inside the standard library's replacements: the
 * functions that luacall_lib_open (luacall_lib.cpp) installs from the
 * other files of the library, luacall_lib_table.cpp and
 * luacall_lib_run.cpp. */
#pragma once

#include <lua.hpp>

/* Steps of the matcher or of table.sort between looks at the clock. */
enum { CHECK_EVERY = 1024 };

/* ---- luacall_lib_table.cpp: table.concat, table.move, table.sort ------ */

int tab_concat(lua_State *L);
int tab_move(lua_State *L);
int tab_sort(lua_State *L);

/* ---- luacall_lib_run.cpp: a run's own generator and locale ------------ */

/* A seed for table.sort's pivots, drawn from the thread's seeds. */
unsigned sort_random(void);
int math_random(lua_State *L);
int math_randomseed(lua_State *L);
int os_setlocale(lua_State *L);
