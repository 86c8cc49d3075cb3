/*
 * Script runner: the operator's preload ("script_preload"), a file run
 * into every script's fresh state. It is compiled once (when configured
 * and whenever its file changes) and tried in a scratch state before any
 * thread takes it. In a thread's base state its objects lie on pages of
 * their own, mapped privately from a memory file: a run that writes a
 * page gets a copy of it, and before each run only the pages that runs
 * write are put back (see luacall_state.cpp for the base itself).
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include "script/luacall_lib.h"
#include "script/luacall_state.h"
#include "script/luacall_state_internal.h"

using steady = std::chrono::steady_clock;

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

unsigned preload_gen(void)
{
	return preload.gen.load();
}

/* Run a compiled preload in L, within the script time limit; false after
 * the warning. */
bool preload_run(lua_State *L, const std::string &code, const char *name)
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
std::shared_ptr<const std::string> preload_take(unsigned *gen,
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
bool arena_map_preload(script_arena *a, size_t from, size_t to)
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
thread_local script_arena *arena_self;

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
bool preload_protect(script_arena *a)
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
void preload_restore(script_arena *a)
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
void preload_forget_run(script_arena *a)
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
