/* Script runner, inside: the fresh Lua state every run starts from, and the
 * preload that is part of it. */
#pragma once

#include <lua.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

extern std::atomic<unsigned> script_timeout_ms;
extern std::atomic<size_t> script_memory_max;

/* A fresh state with the libraries, the switch's functions and the
 * preload's globals; none when out of memory. Release with
 * luacall_state_close on the same thread. */
lua_State *luacall_state_new(void);

/* Push the function of file kept in L, a thread's base state, when it was
 * compiled under the script tree generation gen; false (nothing pushed)
 * when L holds none. */
bool luacall_state_kept(lua_State *L, const char *file, uint64_t gen);

/* Ask for the compiled script file (code, of generation gen) to be kept
 * in this thread's base state from its next run on, if there is room. */
void luacall_state_keep(const char *file, const std::string &code,
			uint64_t gen);

/* End a run's state. */
void luacall_state_close(lua_State *L);

/* Lua hook that stops a script past the deadline kept in the state's extra
 * space. */
void luacall_deadline_hook(lua_State *L, lua_Debug *ar) noexcept;

/* Compile and try the preload file (none or "" for no preload); every
 * state made afterwards has it. 0, or the error after its warning, and
 * then states keep what they had. */
int luacall_preload_set(const char *path);

/* A file under the script tree changed (none: anything may have): load the
 * preload again when it is the one. Called on the watcher's thread. */
void luacall_preload_changed(const char *path, uint32_t mask);

/* Lua writer appending to a std::string (lua_dump). */
int luacall_dump_writer(lua_State *L, const void *p, size_t sz,
			void *ud) noexcept;
