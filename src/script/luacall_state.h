/* Script runner, inside: the fresh Lua state every run starts from, and the
 * preload that is part of it. */
#pragma once

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <locale.h>

extern std::atomic<unsigned> script_timeout_ms;
extern std::atomic<size_t> script_memory_max;

/*
 * What a state keeps for its runs outside Lua: the run's deadline, random
 * generator and locale. Reached through the state's extra space, which
 * every coroutine copies when it is made, so it lives as long as the state
 * (a preload's coroutines outlive the run that made them). Touched only by
 * the thread running the state.
 */
struct script_run {
	std::chrono::steady_clock::time_point deadline =
		std::chrono::steady_clock::time_point::max();
	uint64_t rng[4] = {};
	bool seeded = false;	   /* rng is this run's own */
	locale_t locale = nullptr; /* owned: one the run asked for, or none */
};

/* The state's, or none for a state not made here. */
struct script_run *luacall_run(lua_State *L);

/* Raise the time-limit error once the run's deadline has passed: for the
 * C functions that may run long, where the instruction hook never fires. */
void luacall_deadline_check(lua_State *L);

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

/* Close the calling thread's base state, finalising the preload's objects;
 * before a thread that ran scripts ends. */
void luacall_state_release(void);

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
