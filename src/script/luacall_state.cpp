/*
 * Script runner: the state a run starts from. Most of a run's cost used to
 * be building its fresh state: some thousand small allocations for the
 * standard libraries and the switch's functions, and then whatever the
 * operator's preload puts there. Each thread runs one script at a time, so
 * it hands them out from an arena of its own: frees inside the arena cost
 * nothing, and what does not fit goes to the heap as usual. The first run
 * of a thread builds the base state (libraries, functions, the preload's
 * globals, nothing of any request) in the arena and keeps its bytes; every
 * later run puts them back at the same address, which gives a state
 * identical to a newly built one (all of its pointers lead into the arena,
 * to static code or to the standard streams). Nothing a script did
 * survives it.
 *
 * The libraries' part is copied back with one memcpy. The preload's part
 * may be megabytes (a table of every user) of which a run writes a few
 * pages, so it is mapped privately from a memory file holding its bytes:
 * the kernel copies a page only when a run writes it. The pages that runs
 * write (the string table's buckets, the globals) are noted as they are
 * first written (see segv_handler in luacall_preload.cpp), and before
 * each run only they are copied back from a second, shared and read-only
 * mapping of the file.
 * Pages that runs only read stay the file's and are never copied or
 * faulted again. Dropping the copies (MADV_DONTNEED) would work too, but
 * every run would then fault its pages in again, and finding the written
 * pages in /proc/self/pagemap costs a page-table walk of the whole
 * preload per run.
 *
 * The scripts a thread runs are kept in its base too, loaded: undumping a
 * compiled script was a good part of a short run. The first run of a
 * script loads it as usual and asks for it to be kept; the thread's next
 * run builds its base again with the function in a registry table, and
 * later runs take it from there. A kept function belongs to the script
 * tree's change generation it was compiled under and is used only while
 * that is the current one; a change makes the next runs load and ask
 * again. Kept code is bounded (KEPT_CODE_MAX), since every run copies
 * the libraries' part back.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "script/luacall.h"
#include "script/luacall_lib.h"
#include "script/luacall_state.h"
#include "script/luacall_state_internal.h"
#include "script/luacall_watch.h"

std::atomic<unsigned> script_timeout_ms{30000};
std::atomic<size_t> script_memory_max{64u << 20};

static constexpr size_t KEPT_CODE_MAX = 64 * 1024;
static constexpr size_t KEPT_MAX = 64;
static const char kept_key = 0; /* registry: file name -> function */

static thread_local script_arena arena;
static void base_close(script_arena *a);

script_arena::~script_arena()
{
	base_close(this);
	release();
}

static size_t page_up(size_t n)
{
	static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	return (n + page - 1) & ~(page - 1);
}

/* Reserve the arena's address space; it becomes usable as it fills. */
static bool arena_map(script_arena *a)
{
	void *p = mmap(nullptr, script_arena::reserve, PROT_NONE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return false;
	a->buf = static_cast<char *>(p);
	a->committed = 0;
	return true;
}

static bool arena_commit(script_arena *a, size_t end)
{
	if (end <= a->committed)
		return true;
	size_t to = (end + script_arena::step - 1) & ~(script_arena::step - 1);
	if (to > script_arena::reserve)
		to = script_arena::reserve;
	if (mprotect(a->buf + a->committed, to - a->committed,
		     PROT_READ | PROT_WRITE) != 0)
		return false;
	a->committed = to;
	return true;
}

/*
 * Every state counts the bytes it holds and is refused more than
 * "script_memory_max": Lua then raises its memory error in the script, so
 * a script that asks for a gigabyte fails alone, not the process. For a
 * block that Lua frees or moves, osize is its size; for a new one, its
 * type.
 */
static bool memory_allows(size_t bytes, void *ptr, size_t osize, size_t nsize)
{
	const size_t old = ptr ? osize : 0;
	const size_t max = script_memory_max.load();
	return nsize <= old || (bytes <= max && nsize - old <= max - bytes);
}

static void memory_count(size_t *bytes, size_t old, size_t nsize)
{
	*bytes = (*bytes > old ? *bytes - old : 0) + nsize;
}

static void *arena_alloc(void *ud, void *ptr, size_t osize,
			 size_t nsize) noexcept
{
	auto *a = static_cast<script_arena *>(ud);
	const bool inside = ptr && a->owns(ptr);
	if (nsize == 0) {
		if (ptr)
			memory_count(&a->bytes, osize, 0);
		if (!inside)
			std::free(ptr);
		return nullptr;
	}
	if (!memory_allows(a->bytes, ptr, osize, nsize))
		return nullptr;
	const size_t old = ptr ? osize : 0;
	void *p;
	if (ptr && !inside) {
		a->spilled = true;
		p = std::realloc(ptr, nsize);
	} else if (ptr && nsize <= osize) {
		p = ptr; /* shrinking in place never fails */
	} else {
		const size_t need = (nsize + 15) & ~size_t{15};
		if (a->buf && a->used + need <= a->limit &&
		    arena_commit(a, a->used + need)) {
			p = a->buf + a->used;
			a->used += need;
		} else {
			a->spilled = true;
			p = std::malloc(nsize);
		}
		if (p && ptr)
			std::memcpy(p, ptr, osize < nsize ? osize : nsize);
	}
	if (p)
		memory_count(&a->bytes, old, nsize);
	return p;
}

void *heap_alloc(void *ud, void *ptr, size_t osize, size_t nsize) noexcept
{
	auto *h = static_cast<heap_state *>(ud);
	if (nsize == 0) {
		if (ptr)
			memory_count(&h->bytes, osize, 0);
		std::free(ptr);
		return nullptr;
	}
	if (!memory_allows(h->bytes, ptr, osize, nsize))
		return nullptr;
	const size_t old = ptr ? osize : 0;
	void *p = std::realloc(ptr, nsize);
	if (p)
		memory_count(&h->bytes, old, nsize);
	return p;
}

static int state_panic(lua_State *L) noexcept
{
	DEBUG_WARNING("unprotected error in a script: %s\n",
		      lua_tostring(L, -1));
	return 0;
}

struct script_run *luacall_run(lua_State *L)
{
	return *static_cast<script_run **>(lua_getextraspace(L));
}

/* The arena of a state, or none for a heap state. */
script_arena *state_arena(lua_State *L)
{
	void *ud = nullptr;
	return lua_getallocf(L, &ud) == arena_alloc
		       ? static_cast<script_arena *>(ud)
		       : nullptr;
}

/* What every state holds before its request: libraries and functions. */
void state_base(lua_State *L)
{
	void *ud = nullptr;
	lua_Alloc f = lua_getallocf(L, &ud);
	script_run *run = nullptr;
	if (f == arena_alloc)
		run = &static_cast<script_arena *>(ud)->run;
	else if (f == heap_alloc)
		run = &static_cast<heap_state *>(ud)->run;
	*static_cast<script_run **>(lua_getextraspace(L)) = run;
	lua_atpanic(L, state_panic);
	lua_pushlightuserdata(L, nullptr);
	lua_setglobal(L, "redis");
	luaL_openlibs(L);
	luacall_lib_open(L);
	state_confine(L);
	state_openers(L);
	lua_register_functions(L);
}

/* Load the kept scripts of the current tree generation into L's registry
 * table; those of another generation are forgotten. */
static void kept_load(lua_State *L, script_arena *a)
{
	const uint64_t gen = luacall_watch_gen();
	size_t code = 0;
	for (auto it = a->kept.begin(); it != a->kept.end();) {
		if (it->gen != gen) {
			it = a->kept.erase(it);
			continue;
		}
		it->in_base = false;
		code += it->refused ? 0 : it->code.size();
		++it;
	}
	a->kept_code = code;
	if (!gen || code == 0)
		return;
	lua_createtable(L, 0, static_cast<int>(a->kept.size()));
	std::string name;
	for (kept_script &k : a->kept) {
		if (k.refused)
			continue;
		try {
			name = "@" + k.file;
		} catch (...) {
			continue;
		}
		if (luaL_loadbufferx(L, k.code.data(), k.code.size(),
				     name.c_str(), "b") != LUA_OK) {
			lua_pop(L, 1);
			k.refused = true;
			continue;
		}
		lua_setfield(L, -2, k.file.c_str());
		k.in_base = true;
	}
	lua_rawsetp(L, LUA_REGISTRYINDEX, &kept_key);
}

bool luacall_state_kept(lua_State *L, const char *file, uint64_t gen)
{
	script_arena *a = &arena;
	if (!gen || L != a->base_L || !a->base || a->kept_code == 0)
		return false;
	const kept_script *k = nullptr;
	for (const kept_script &c : a->kept)
		if (c.in_base && c.gen == gen && c.file == file) {
			k = &c;
			break;
		}
	if (!k)
		return false;
	if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kept_key) != LUA_TTABLE) {
		lua_pop(L, 1);
		return false;
	}
	if (lua_getfield(L, -1, file) != LUA_TFUNCTION) {
		lua_pop(L, 2);
		return false;
	}
	lua_remove(L, -2);
	return true;
}

void luacall_state_keep(const char *file, const std::string &code,
			uint64_t gen)
{
	script_arena *a = &arena;
	if (!gen || !a->base || a->base_failed)
		return;
	kept_script *same = nullptr;
	size_t total = code.size();
	for (kept_script &k : a->kept) {
		if (k.file == file)
			same = &k;
		else if (!k.refused)
			total += k.code.size();
	}
	if (same && (same->refused || (same->gen == gen && same->in_base)))
		return;
	if (total > KEPT_CODE_MAX || (!same && a->kept.size() >= KEPT_MAX))
		return;
	try {
		if (same) {
			same->code = code;
			same->gen = gen;
		} else {
			a->kept.push_back({file, code, gen, false, false});
		}
	} catch (...) {
		return;
	}
	a->rebuild = true;
}

/*
 * End the thread's base state for good, finalisers and all: its bytes are
 * put back as the preload left them, and the state closed with no object
 * spared, so that the preload's files are closed and its C modules free
 * what they hold. When the base is replaced and when its thread ends.
 */
static void base_close(script_arena *a)
{
	if (!a->base_L || !a->base || a->busy)
		return;
	lua_State *L = a->base_L;
	arena_self = a; /* for the preload's pages that closing writes */
	std::memcpy(a->buf, a->base, a->base_copy);
	if (a->base_used > a->base_copy)
		preload_restore(a);
	std::free(a->base);
	a->base = nullptr; /* gc_guard spares nothing from now on */
	a->base_L = nullptr;
	a->used = a->base_used;
	a->limit = script_arena::reserve;
	a->bytes = a->base_bytes;
	lua_close(L);
}

void luacall_state_release(void)
{
	base_close(&arena);
}

/* Build the thread's base state in its arena and keep it. */
static void arena_make_base(void)
{
	script_arena *a = &arena;
	base_close(a);
	std::free(a->base);
	a->base = nullptr;
	a->base_L = nullptr;
	a->base_failed = false;
	if (a->base_used > a->base_copy) {
		/* Another preload's mapping: start from a new arena. */
		a->drop_snap();
		munmap(a->buf, script_arena::reserve);
		a->buf = nullptr;
		if (!arena_map(a)) {
			a->base_failed = true;
			return;
		}
	}
	a->base_used = a->base_copy = 0;
	a->used = 0;
	a->bytes = 0;
	a->spilled = false;
	a->limit = script_arena::reserve;
	std::string name;
	auto code = preload_take(&a->base_gen, &name);
	a->rebuild = false;
	lua_State *L = lua_newstate(arena_alloc, a);
	if (L) {
		state_base(L);
		kept_load(L, a);
	}
	bool ok = L != nullptr && (code || base_guard(L));
	size_t copy = a->used;
	if (ok && code) {
		/* The preload's objects start on a page of their own. */
		copy = page_up(a->used);
		a->used = copy;
		ok = preload_run(L, *code, name.c_str());
		if (ok) {
			lua_gc(L, LUA_GCCOLLECT, 0);
			ok = base_guard(L);
		}
		if (ok) {
			a->used = page_up(a->used);
			ok = arena_commit(a, a->used);
		}
	}
	ok = ok && !a->spilled &&
	     (a->base = static_cast<char *>(std::malloc(copy ? copy : 1)));
	a->base_copy = copy;
	if (ok && a->used > copy) {
		ok = arena_map_preload(a, copy, a->used);
		if (ok && !preload_protect(a)) {
			DEBUG_WARNING(
				"preload pages cannot be protected: every "
				"run copies them all\n");
			const size_t pages = (a->used - copy) / a->page;
			a->written.clear();
			for (size_t i = 0; i < pages; ++i)
				a->written.push_back(static_cast<uint32_t>(i));
		}
	}
	if (!ok) {
		DEBUG_WARNING("script base state could not be kept (%zu "
			      "bytes): each run builds its own\n",
			      a->used);
		a->base_failed = true;
		std::free(a->base);
		a->base = nullptr;
		if (L)
			lua_close(L);
		return;
	}
	std::memcpy(a->base, a->buf, copy);
	a->base_copy = copy;
	a->base_used = a->used;
	a->base_bytes = a->bytes;
	a->base_L = L;
	/* Not closed: the kept bytes are the state, and closing would only
	 * run frees that the arena ignores. */
}

/* A state built anew with the preload run in it; none when out of memory
 * or when the preload failed (after its warning). */
static lua_State *state_build(lua_Alloc f, void *ud)
{
	lua_State *L = lua_newstate(f, ud);
	if (!L)
		return nullptr;
	state_base(L);
	unsigned gen = 0;
	std::string name;
	auto code = preload_take(&gen, &name);
	if (code && !preload_run(L, *code, name.c_str())) {
		lua_close(L);
		return nullptr;
	}
	return L;
}

lua_State *luacall_state_new(void)
{
	script_arena *a = &arena;
	if (!a->busy && !a->buf && !arena_map(a))
		a->buf = nullptr;
	if (a->busy || !a->buf) {
		auto *h = new (std::nothrow) heap_state;
		lua_State *L = h ? state_build(heap_alloc, h) : nullptr;
		if (!L)
			delete h;
		return L;
	}
	if (a->base_gen != preload_gen() || (!a->base && !a->base_failed) ||
	    a->rebuild)
		arena_make_base();
	arena_self = a;
	a->busy = true;
	a->spilled = false;
	a->must_close = false;
	if (a->base) {
		std::memcpy(a->buf, a->base, a->base_copy);
		if (a->base_used > a->base_copy)
			preload_restore(a);
		a->used = a->base_used;
		a->limit = a->base_used + script_arena::room;
		a->bytes = a->base_bytes;
		return a->base_L;
	}
	a->used = 0;
	a->bytes = 0;
	a->limit = script_arena::room;
	lua_State *L = state_build(arena_alloc, a);
	if (!L)
		a->busy = false;
	else
		a->must_close = true;
	return L;
}

void luacall_state_close(lua_State *L)
{
	luacall_lib_run_end(L);
	void *ud = nullptr;
	lua_Alloc f = lua_getallocf(L, &ud);
	if (f == arena_alloc) {
		auto *a = static_cast<script_arena *>(ud);
		/* The next run puts the base back over whatever this left. */
		if (a->must_close || a->spilled || !a->base) {
			lua_close(L);
			if (a->snap)
				preload_forget_run(a);
		}
		a->busy = false;
		return;
	}
	lua_close(L);
	if (f == heap_alloc)
		delete static_cast<heap_state *>(ud);
}
