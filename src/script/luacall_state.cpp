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
 * first written (see segv_handler), and before each run only they are
 * copied back from a second, shared and read-only mapping of the file.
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

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include "script/luacall.h"
#include "script/luacall_lib.h"
#include "script/luacall_state.h"
#include "script/luacall_watch.h"

using steady = std::chrono::steady_clock;

std::atomic<unsigned> script_timeout_ms{30000};
std::atomic<size_t> script_memory_max{64u << 20};

/*
 * The preload, compiled once (when configured and whenever its file
 * changes) and tried in a scratch state before any thread takes it; each
 * thread builds its base again when the generation has moved.
 */
static struct {
	std::mutex lock;
	std::string path; /* as configured; empty for none */
	std::string real; /* resolved, to match change notices */
	std::shared_ptr<const std::string> code; /* compiled; none for none */
	std::atomic<unsigned> gen{0};
} preload;

/* A compiled script to be kept, loaded, in a thread's base state. */
struct kept_script {
	std::string file;
	std::string code;
	uint64_t gen;	  /* script tree generation it was compiled under */
	bool in_base;	  /* the current base holds it */
	bool refused;	  /* would not load: never asked for again */
};

static constexpr size_t KEPT_CODE_MAX = 64 * 1024;
static constexpr size_t KEPT_MAX = 64;
static const char kept_key = 0; /* registry: file name -> function */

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

/* A state outside the arena (a thread whose arena is taken): the heap,
 * with the same ceiling. */
struct heap_state {
	size_t bytes = 0;
	script_run run;
};

static void *heap_alloc(void *ud, void *ptr, size_t osize,
			size_t nsize) noexcept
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

/*
 * setmetatable without finalisers: Lua runs __gc with hooks off, so a
 * finaliser that loops would hold its thread past any time limit, and at
 * the latest lua_close would run it. A table is marked for finalisation
 * only by a __gc present (raw) in the metatable it is given here, so
 * refusing those leaves scripts no finaliser of their own.
 */
static int script_setmetatable(lua_State *L)
{
	const int t = lua_type(L, 2);
	luaL_checktype(L, 1, LUA_TTABLE);
	luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2,
		      "nil or table expected");
	if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
		return luaL_error(L, "cannot change a protected metatable");
	if (t == LUA_TTABLE) {
		lua_pushliteral(L, "__gc");
		if (lua_rawget(L, 2) != LUA_TNIL)
			return luaL_error(L, "scripts may not set __gc");
		lua_pop(L, 1);
	}
	lua_settop(L, 2);
	lua_setmetatable(L, 1);
	return 1;
}

struct script_run *luacall_run(lua_State *L)
{
	return *static_cast<script_run **>(lua_getextraspace(L));
}

static bool deadline_passed(lua_State *L)
{
	script_run *r = luacall_run(L);
	return r && steady::now() >= r->deadline;
}

/* Message handler around the script's own: Lua calls it while the error
 * is raised, inside the deadline hook when that raised it, where no hook
 * can stop a handler that loops. Past the limit it is skipped. */
static int xpcall_handler(lua_State *L)
{
	if (deadline_passed(L))
		return 1;
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, 1);
	return 1;
}

static int xpcall_finish(lua_State *L, int status, lua_KContext extra)
{
	if (status != LUA_OK && status != LUA_YIELD) {
		lua_pushboolean(L, 0);
		lua_pushvalue(L, -2);
		return 2;
	}
	return lua_gettop(L) - static_cast<int>(extra);
}

/* xpcall as the base library has it, with the handler wrapped. */
static int script_xpcall(lua_State *L)
{
	const int n = lua_gettop(L);
	luaL_checktype(L, 2, LUA_TFUNCTION);
	lua_pushvalue(L, 2);
	lua_pushcclosure(L, xpcall_handler, 1);
	lua_replace(L, 2);
	lua_pushboolean(L, 1);
	lua_pushvalue(L, 1);
	lua_rotate(L, 3, 2);
	int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, xpcall_finish);
	return xpcall_finish(L, status, 2);
}

/*
 * Take from scripts what would let them escape the time limit: the debug
 * library keeps only traceback and getinfo (sethook removes the limit,
 * setmetatable and the registry reach metatables that run finalisers),
 * setmetatable refuses __gc, xpcall skips the script's message handler
 * once the limit has passed, and the file handles' shared metatable, whose
 * __gc runs for every handle, can no longer be reached by getmetatable.
 */
static void state_confine(lua_State *L)
{
	lua_register(L, "setmetatable", script_setmetatable);
	lua_register(L, "xpcall", script_xpcall);
	if (lua_getglobal(L, "debug") == LUA_TTABLE) {
		lua_createtable(L, 0, 2);
		for (const char *name : {"traceback", "getinfo"}) {
			lua_getfield(L, -2, name);
			lua_setfield(L, -2, name);
		}
		lua_setglobal(L, "debug");
		lua_getglobal(L, LUA_LOADLIBNAME);
		if (lua_istable(L, -1)) {
			lua_getfield(L, -1, "loaded");
			if (lua_istable(L, -1)) {
				lua_getglobal(L, "debug");
				lua_setfield(L, -2, LUA_DBLIBNAME);
			}
			lua_pop(L, 1);
		}
		lua_pop(L, 1);
	}
	lua_pop(L, 1);
	if (luaL_getmetatable(L, LUA_FILEHANDLE) == LUA_TTABLE) {
		lua_pushliteral(L, "locked");
		lua_setfield(L, -2, "__metatable");
	}
	lua_pop(L, 1);
}

/* The arena of a state, or none for a heap state. */
static script_arena *state_arena(lua_State *L)
{
	void *ud = nullptr;
	return lua_getallocf(L, &ud) == arena_alloc
		       ? static_cast<script_arena *>(ud)
		       : nullptr;
}

/*
 * A function that may leave a file or a C library open: the run's state
 * must then be closed properly, which runs the handles' finalisers. Other
 * runs skip lua_close, whose sweep over every object (the preload's too)
 * would only free blocks that the arena ignores.
 */
static int opener(lua_State *L)
{
	if (script_arena *a = state_arena(L))
		a->must_close = true;
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
	return lua_gettop(L);
}

/* Wrap table[key] (at idx) in opener when it is a function. */
static void wrap_opener(lua_State *L, int idx, const char *key)
{
	idx = lua_absindex(L, idx);
	if (lua_getfield(L, idx, key) != LUA_TFUNCTION) {
		lua_pop(L, 1);
		return;
	}
	lua_pushcclosure(L, opener, 1);
	lua_setfield(L, idx, key);
}

static void state_openers(lua_State *L)
{
	if (lua_getglobal(L, LUA_IOLIBNAME) == LUA_TTABLE) {
		for (const char *name :
		     {"open", "popen", "tmpfile", "lines", "input", "output"})
			wrap_opener(L, -1, name);
	}
	lua_pop(L, 1);
	if (lua_getglobal(L, LUA_LOADLIBNAME) == LUA_TTABLE) {
		wrap_opener(L, -1, "loadlib");
		/* The searchers that load C libraries. */
		if (lua_getfield(L, -1, "searchers") == LUA_TTABLE) {
			for (lua_Integer i : {3, 4}) {
				if (lua_rawgeti(L, -1, i) == LUA_TFUNCTION) {
					lua_pushcclosure(L, opener, 1);
					lua_rawseti(L, -2, i);
				} else {
					lua_pop(L, 1);
				}
			}
		}
		lua_pop(L, 1);
	}
	lua_pop(L, 1);
}

/* What every state holds before its request: libraries and functions. */
static void state_base(lua_State *L)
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

/* Run a compiled preload in L, within the script time limit; false after
 * the warning. */
static bool preload_run(lua_State *L, const std::string &code,
			const char *name)
{
	script_run *run = luacall_run(L);
	if (run)
		run->deadline =
			steady::now() +
			std::chrono::milliseconds(script_timeout_ms.load());
	lua_sethook(L, luacall_deadline_hook, LUA_MASKCOUNT, 10000);
	int err = luaL_loadbufferx(L, code.data(), code.size(), name, "b");
	if (err == LUA_OK)
		err = lua_pcall(L, 0, 0, 0);
	lua_sethook(L, nullptr, 0, 0);
	if (run)
		run->deadline = steady::time_point::max();
	luacall_lib_run_end(L);
	if (err != LUA_OK) {
		DEBUG_WARNING("script preload %s failed: %s\n", name + 1,
			      lua_tostring(L, -1));
		lua_settop(L, 0);
		return false;
	}
	return true;
}

/* The current preload and its generation. */
static std::shared_ptr<const std::string> preload_take(unsigned *gen,
						       std::string *name)
{
	std::scoped_lock lk(preload.lock);
	*gen = preload.gen.load();
	try {
		*name = "@" + preload.path;
	} catch (...) {
		return nullptr;
	}
	return preload.code;
}

/* Move [from, to) of the arena into a memory file mapped privately in its
 * place; false when that cannot be done (the arena is unchanged then). */
static bool arena_map_preload(script_arena *a, size_t from, size_t to)
{
	int fd = memfd_create("varnock-preload", MFD_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = ftruncate(fd, static_cast<off_t>(to - from)) == 0;
	for (size_t off = from; ok && off < to;) {
		ssize_t n = pwrite(fd, a->buf + off, to - off,
				   static_cast<off_t>(off - from));
		ok = n > 0;
		off += ok ? static_cast<size_t>(n) : 0;
	}
	void *snap =
		ok ? mmap(nullptr, to - from, PROT_READ, MAP_SHARED, fd, 0)
		   : MAP_FAILED;
	ok = snap != MAP_FAILED &&
	     mmap(a->buf + from, to - from, PROT_READ | PROT_WRITE,
		  MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED;
	close(fd);
	if (!ok) {
		if (snap != MAP_FAILED)
			munmap(snap, to - from);
		return false;
	}
	a->snap = static_cast<const char *>(snap);
	return true;
}

/*
 * Which of the preload's pages a run writes: they are kept read-only, and
 * the first write to one raises SIGSEGV, whose handler makes that page
 * writable and notes it among the thread's written pages for good. Each
 * run then copies exactly those back; once the pages that runs write have
 * been noted, a run costs no fault and no system call. Faults anywhere
 * else go to the handler that was there before (the sanitizers', or the
 * default that ends the process).
 */
static struct sigaction segv_old;
static std::once_flag segv_once;
static bool segv_ready;
/* The arena of the thread, for the handler: plain TLS, never initialised
 * lazily inside a signal. */
static thread_local script_arena *arena_self;

static void segv_handler(int sig, siginfo_t *si, void *uc) noexcept
{
	script_arena *a = arena_self;
	auto *addr = static_cast<char *>(si->si_addr);
	if (a && a->snap && si->si_code == SEGV_ACCERR &&
	    addr >= a->buf + a->base_copy && addr < a->buf + a->base_used) {
		const size_t i =
			static_cast<size_t>(addr - (a->buf + a->base_copy)) /
			a->page;
		char *at = a->buf + a->base_copy + i * a->page;
		if (!a->is_written[i] &&
		    a->written.size() < a->written.capacity() &&
		    mprotect(at, a->page, PROT_READ | PROT_WRITE) == 0) {
			a->is_written[i] = true;
			a->written.push_back(static_cast<uint32_t>(i));
			return; /* the write is made again, now allowed */
		}
	}
	if (segv_old.sa_flags & SA_SIGINFO) {
		segv_old.sa_sigaction(sig, si, uc);
		return;
	}
	if (segv_old.sa_handler != SIG_DFL && segv_old.sa_handler != SIG_IGN) {
		segv_old.sa_handler(sig);
		return;
	}
	signal(SIGSEGV, SIG_DFL); /* the fault comes again, unhandled */
}

/* Protect the preload's pages and prepare the notes of written ones;
 * false when writes cannot be tracked. */
static bool preload_protect(script_arena *a)
{
	std::call_once(segv_once, [] {
		struct sigaction sa = {};
		sa.sa_sigaction = segv_handler;
		sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
		sigemptyset(&sa.sa_mask);
		segv_ready = sigaction(SIGSEGV, &sa, &segv_old) == 0;
	});
	a->page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	const size_t pages = (a->used - a->base_copy) / a->page;
	try {
		a->written.clear();
		a->written.reserve(pages);
		a->is_written.assign(pages, false);
	} catch (...) {
		return false;
	}
	a->written_before = 0;
	return segv_ready && mprotect(a->buf + a->base_copy,
				      a->used - a->base_copy, PROT_READ) == 0;
}

/* Put back the preload's pages that runs have written. */
static void preload_restore(script_arena *a)
{
	char *at = a->buf + a->base_copy;
	for (uint32_t i : a->written)
		std::memcpy(at + i * a->page, a->snap + i * a->page, a->page);
	a->written_before = a->written.size();
}

/*
 * After lua_close, which writes all over the preload's objects as it frees
 * them: the pages first written by this run go back to the file's bytes
 * and to read-only, so that one such run does not make every later run
 * copy them.
 */
static void preload_forget_run(script_arena *a)
{
	char *at = a->buf + a->base_copy;
	while (a->written.size() > a->written_before) {
		const uint32_t i = a->written.back();
		char *pg = at + i * a->page;
		if (madvise(pg, a->page, MADV_DONTNEED) != 0 ||
		    mprotect(pg, a->page, PROT_READ) != 0) {
			/* Stays noted, and is copied back before each run. */
			a->written_before = a->written.size();
			return;
		}
		a->written.pop_back();
		a->is_written[i] = false;
	}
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
 * Finalisers of the base's objects. A run that opened a file ends with
 * lua_close, which finalises every object of the state, the base's too:
 * the preload's open files, the userdata of C modules it required, the
 * table that unloads C libraries. Their bytes come back in the next run,
 * but what the finalisers freed or closed outside Lua does not: a
 * preload's FILE would be closed under it, a module's buffer freed twice.
 * The same happens to a base object that a run drops and collects. So
 * every metatable with a __gc in the base gets it wrapped: the wrapper
 * passes objects made by runs on to the finaliser and leaves the base's
 * alone, telling them apart by address (a run's objects lie past the
 * base in the arena, or on the heap). C libraries loaded by runs stay
 * loaded until the process ends.
 */
static int gc_guard(lua_State *L)
{
	script_arena *a = state_arena(L);
	const auto *p = static_cast<const char *>(lua_topointer(L, 1));
	if (a && a->base && a->owns(p) && p < a->buf + a->base_used)
		return 0; /* the base's: it lives on in the next run */
	lua_pushvalue(L, lua_upvalueindex(1));
	lua_insert(L, 1);
	lua_call(L, lua_gettop(L) - 1, 0);
	return 0;
}

/* Wrap the __gc of the metatable at mt, unless it has none or is. */
static void guard_metatable(lua_State *L, int mt)
{
	lua_pushliteral(L, "__gc");
	if (lua_rawget(L, mt) == LUA_TNIL ||
	    lua_tocfunction(L, -1) == gc_guard) {
		lua_pop(L, 1);
		return;
	}
	lua_pushcclosure(L, gc_guard, 1);
	lua_pushliteral(L, "__gc");
	lua_insert(L, -2);
	lua_rawset(L, mt);
}

/*
 * The walk over the base's objects: each object not yet seen gets a
 * frame of two slots on the stack, itself and how far its walk has come
 * (a key, an upvalue or a stack slot). Tables' and userdata's
 * metatables are guarded as they are met. False when the stack cannot
 * hold the walk.
 */
static bool walk_push(lua_State *L, int idx,
		      std::unordered_set<const void *> &seen)
{
	idx = lua_absindex(L, idx);
	const int t = lua_type(L, idx);
	if (t != LUA_TTABLE && t != LUA_TFUNCTION && t != LUA_TUSERDATA &&
	    t != LUA_TTHREAD)
		return true;
	if (!seen.insert(lua_topointer(L, idx)).second)
		return true;
	if (!lua_checkstack(L, 8))
		return false;
	lua_pushvalue(L, idx);
	if (t == LUA_TTABLE)
		lua_pushnil(L);
	else
		lua_pushinteger(L, 0);
	if ((t == LUA_TTABLE || t == LUA_TUSERDATA) &&
	    lua_getmetatable(L, idx)) {
		const int mt = lua_gettop(L);
		guard_metatable(L, mt);
		if (!walk_push(L, mt, seen))
			return false;
		lua_remove(L, mt);
	}
	return true;
}

/* Walk the value on top of the stack and pop it. */
static bool walk_top(lua_State *L, std::unordered_set<const void *> &seen)
{
	const int at = lua_gettop(L);
	bool ok = walk_push(L, at, seen);
	lua_remove(L, at);
	return ok;
}

static bool base_guard(lua_State *L)
{
	try {
		std::unordered_set<const void *> seen;
		const int bottom = lua_gettop(L);
		lua_pushvalue(L, LUA_REGISTRYINDEX);
		bool ok = walk_top(L, seen);
		/* The metatables of strings and other plain values. */
		lua_pushliteral(L, "");
		if (ok && lua_getmetatable(L, -1))
			ok = walk_top(L, seen);
		lua_pop(L, 1);
		while (ok && lua_gettop(L) > bottom) {
			const int obj = lua_gettop(L) - 1;
			const int cur = obj + 1;
			bool done = false;
			switch (lua_type(L, obj)) {
			case LUA_TTABLE:
				lua_pushvalue(L, cur);
				if (!lua_next(L, obj)) {
					done = true;
					break;
				}
				lua_pushvalue(L, -2);
				lua_replace(L, cur); /* the next key */
				ok = walk_push(L, -1, seen) &&
				     walk_push(L, cur + 1, seen);
				lua_remove(L, cur + 1); /* the key */
				lua_remove(L, cur + 1); /* the value */
				break;
			case LUA_TFUNCTION: {
				const int n = static_cast<int>(
					lua_tointeger(L, cur) + 1);
				lua_pushinteger(L, n);
				lua_replace(L, cur);
				if (!lua_getupvalue(L, obj, n))
					done = true;
				else
					ok = walk_top(L, seen);
				break;
			}
			case LUA_TUSERDATA:
				if (lua_tointeger(L, cur) != 0) {
					done = true;
					break;
				}
				lua_pushinteger(L, 1);
				lua_replace(L, cur);
				lua_getuservalue(L, obj);
				ok = walk_top(L, seen);
				break;
			case LUA_TTHREAD: {
				lua_State *co = lua_tothread(L, obj);
				const int n = static_cast<int>(
					lua_tointeger(L, cur) + 1);
				if (co == L || n > lua_gettop(co) ||
				    !lua_checkstack(co, 1)) {
					done = true;
					break;
				}
				lua_pushinteger(L, n);
				lua_replace(L, cur);
				lua_pushvalue(co, n);
				lua_xmove(co, L, 1);
				ok = walk_top(L, seen);
				break;
			}
			default:
				done = true;
			}
			if (done)
				lua_pop(L, 2);
		}
		lua_settop(L, bottom);
		return ok;
	} catch (...) {
		return false;
	}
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
	if (a->base_gen != preload.gen.load() || (!a->base && !a->base_failed) ||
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

/*
 * Stops a script that is still running Lua code past its time limit. A
 * pcall (or load, or coroutine.resume) in the script catches the error,
 * so once the limit has passed the hook comes back at every instruction
 * of every coroutine and raises again: the first instruction after the
 * catching call fails too, until no protected call of the script is left.
 * Coroutines share the main thread's extra space, hence the deadline.
 */
static int deadline_raise(lua_State *L)
{
	/* The main thread too: a coroutine's error is caught by the
	 * resume of another thread, and its next instruction fails then. */
	lua_sethook(L, luacall_deadline_hook, LUA_MASKCOUNT, 1);
	lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
	lua_State *main = lua_tothread(L, -1);
	lua_pop(L, 1);
	if (main && main != L)
		lua_sethook(main, luacall_deadline_hook, LUA_MASKCOUNT, 1);
	return luaL_error(L, "script time limit of %d ms exceeded",
			  (int)script_timeout_ms.load());
}

void luacall_deadline_hook(lua_State *L, lua_Debug *) noexcept
{
	if (deadline_passed(L))
		deadline_raise(L);
}

void luacall_deadline_check(lua_State *L)
{
	if (deadline_passed(L))
		deadline_raise(L);
}

int luacall_dump_writer(lua_State *, const void *p, size_t sz,
			void *ud) noexcept
{
	try {
		static_cast<std::string *>(ud)->append(
			static_cast<const char *>(p), sz);
	} catch (...) {
		return 1;
	}
	return 0;
}

/* Compile path and run it once in a scratch state; the code, or none
 * after the warning. */
static std::shared_ptr<const std::string> preload_compile(const char *path,
							  int *errp)
{
	auto *h = new (std::nothrow) heap_state;
	lua_State *L = h ? lua_newstate(heap_alloc, h) : nullptr;
	if (!L) {
		delete h;
		*errp = ENOMEM;
		return nullptr;
	}
	state_base(L);
	std::shared_ptr<std::string> code;
	*errp = 0;
	try {
		code = std::make_shared<std::string>();
		std::string name = std::string("@") + path;
		if (luaL_loadfilex(L, path, "t") != LUA_OK) {
			DEBUG_WARNING("script preload %s cannot be loaded: "
				      "%s\n",
				      path, lua_tostring(L, -1));
			*errp = EINVAL;
		} else if (lua_dump(L, luacall_dump_writer, code.get(), 0) !=
			   0) {
			*errp = ENOMEM;
		} else {
			lua_settop(L, 0);
			if (!preload_run(L, *code, name.c_str()))
				*errp = EINVAL;
		}
	} catch (...) {
		*errp = ENOMEM;
	}
	lua_close(L);
	delete h;
	if (*errp)
		return nullptr;
	return code;
}

int luacall_preload_set(const char *path)
{
	if (!path || !*path) {
		std::scoped_lock lk(preload.lock);
		if (preload.code || !preload.path.empty())
			++preload.gen;
		preload.code = nullptr;
		preload.path.clear();
		preload.real.clear();
		return 0;
	}
	int err = 0;
	auto code = preload_compile(path, &err);
	if (!code)
		return err;
	char real[PATH_MAX];
	try {
		std::scoped_lock lk(preload.lock);
		preload.path = path;
		preload.real = realpath(path, real) ? real : path;
		preload.code = std::move(code);
		++preload.gen;
	} catch (...) {
		return ENOMEM;
	}
	DEBUG_INFO("script preload %s loaded\n", path);
	return 0;
}

void luacall_preload_changed(const char *path, uint32_t mask)
{
	std::string file;
	{
		std::scoped_lock lk(preload.lock);
		if (preload.path.empty())
			return;
		if (path && (preload.real != path ||
			     !(mask & (IN_CLOSE_WRITE | IN_MOVED_TO))))
			return;
		try {
			file = preload.path;
		} catch (...) {
			return;
		}
	}
	int err = 0;
	auto code = preload_compile(file.c_str(), &err);
	if (!code) {
		DEBUG_WARNING("script preload %s changed but failed: runs "
			      "keep the one loaded before\n",
			      file.c_str());
		return;
	}
	std::scoped_lock lk(preload.lock);
	if (preload.path != file)
		return; /* configured otherwise meanwhile */
	preload.code = std::move(code);
	++preload.gen;
	DEBUG_NOTICE("script preload %s loaded again\n", file.c_str());
}
