/* Script runner, inside the state: what the pieces that make a run's
 * fresh state share. luacall_state.cpp keeps each thread's arena and the
 * base state runs start from, luacall_preload.cpp the operator's preload
 * and its pages in the base, luacall_confine.cpp the time limit and what
 * scripts may not reach, and luacall_guard.cpp the guard on the base's
 * finalisers. */
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "script/luacall_state.h"

/* A compiled script to be kept, loaded, in a thread's base state. */
struct kept_script {
	std::string file;
	std::string code;
	uint64_t gen;	  /* script tree generation it was compiled under */
	bool in_base;	  /* the current base holds it */
	bool refused;	  /* would not load: never asked for again */
};

struct script_arena {
	static constexpr size_t reserve = size_t{1} << 30; /* address space */
	static constexpr size_t room = 256 * 1024; /* for a run's objects */
	static constexpr size_t step = 1 << 20;	   /* made usable at once */
	char *buf = nullptr;  /* reserve bytes; usable up to committed */
	size_t committed = 0; /* readable and writable from buf */
	size_t used = 0;
	size_t limit = 0; /* blocks past it go to the heap */
	bool busy = false;
	bool spilled = false;	 /* something went to the heap */
	bool must_close = false; /* a file or library may be open */
	char *base = nullptr;	 /* the copied part of the base, or none */
	size_t base_copy = 0;	 /* bytes of it, from buf */
	size_t base_used = 0;	 /* end of the base; past base_copy mapped */
	const char *snap = nullptr; /* the preload's bytes, read-only */
	size_t page = 4096;
	std::vector<uint32_t> written; /* pages of it runs have written */
	std::vector<bool> is_written;
	size_t written_before = 0; /* written pages when this run began */
	lua_State *base_L = nullptr;
	bool base_failed = false; /* the base could not be kept: build anew */
	unsigned base_gen = 0;	  /* preload generation of the base */
	size_t bytes = 0;	  /* held by the state now */
	size_t base_bytes = 0;	  /* held by the base state */
	std::vector<kept_script> kept; /* to be loaded into the base */
	size_t kept_code = 0;	       /* bytes of their compiled code */
	bool rebuild = false;	       /* the base lacks a kept script */
	script_run run;		       /* of the state running in it */

	~script_arena();
	void release()
	{
		if (buf)
			munmap(buf, reserve);
		drop_snap();
		std::free(base);
	}
	void drop_snap()
	{
		if (snap)
			munmap(const_cast<char *>(snap),
			       base_used - base_copy);
		snap = nullptr;
		written.clear();
		is_written.clear();
	}
	bool owns(const void *p) const
	{
		return buf && p >= buf && p < buf + reserve;
	}
};

/* A state outside the arena (a thread whose arena is taken): the heap,
 * with the same ceiling. */
struct heap_state {
	size_t bytes = 0;
	script_run run;
};

/* ---- luacall_state.cpp: the arena and the base ------------------------ */

/* The allocator of heap states. */
void *heap_alloc(void *ud, void *ptr, size_t osize, size_t nsize) noexcept;

/* The arena of a state, or none for a heap state. */
script_arena *state_arena(lua_State *L);

/* What every state holds before its request: libraries and functions. */
void state_base(lua_State *L);

/* ---- luacall_preload.cpp: the preload --------------------------------- */

/* The arena of the thread, for the fault handler of the preload's pages:
 * plain TLS, never initialised lazily inside a signal. */
extern thread_local script_arena *arena_self;

/* The generation of the preload: it moves whenever the preload changes. */
unsigned preload_gen(void);

/* The current preload (none for none) and its generation and chunk name. */
std::shared_ptr<const std::string> preload_take(unsigned *gen,
						std::string *name);

/* Run a compiled preload in L, within the script time limit; false after
 * the warning. */
bool preload_run(lua_State *L, const std::string &code, const char *name);

/* Move [from, to) of the arena into a memory file mapped privately in its
 * place; false when that cannot be done (the arena is unchanged then). */
bool arena_map_preload(script_arena *a, size_t from, size_t to);

/* Protect the preload's pages and prepare the notes of written ones;
 * false when writes cannot be tracked. */
bool preload_protect(script_arena *a);

/* Put back the preload's pages that runs have written. */
void preload_restore(script_arena *a);

/* After lua_close: the pages first written by this run go back to the
 * file's bytes and to read-only. */
void preload_forget_run(script_arena *a);

/* ---- luacall_confine.cpp: what scripts may not reach ------------------ */

/* Take from scripts what would let them escape the time limit. */
void state_confine(lua_State *L);

/* Mark the runs that may leave a file or a C library open. */
void state_openers(lua_State *L);

/* ---- luacall_guard.cpp: the base's finalisers ------------------------- */

/* Wrap every __gc of the base's metatables so that runs never finalise
 * the base's objects; false when the walk cannot be made. */
bool base_guard(lua_State *L);
