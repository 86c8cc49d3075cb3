/*
 * Script runner: compiled scripts, kept per thread, and the watch on the
 * script tree (luacall_watch.cpp) that says when they are stale.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>
#include <lua.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>
#include <time.h>

#include "script/luacall_internal.h"
#include "script/luacall_state.h"
#include "script/luacall_watch.h"

std::atomic<bool> watch_allowed{true}; /* not while held */

/*
 * Compiled scripts, per thread: reading and compiling the file took about
 * half of a trivial run. While the script tree is watched, a compiled file
 * is good as long as the tree's change generation it was compiled under is
 * the current one and no change notice is queued (a poll of one
 * descriptor): a run then touches no file at all, and any change in
 * the tree (an edit, a file renamed over another, a new directory) makes
 * every thread compile again. A file the notices do not cover (outside the
 * tree through a link, or while the tree is not watched) is compiled again
 * whenever its status changes (inode, size, modification or change time);
 * one whose change time is less than two seconds old is not kept at all,
 * so that a quick edit within the file system's timestamp granularity is
 * never missed (the change time moves with every write and cannot be set
 * back).
 */
struct compiled_script {
	uint64_t gen; /* tree generation it is good for; 0: check status */
	dev_t dev;
	ino_t ino;
	off_t size;
	struct timespec mtime;
	struct timespec ctime;
	std::string code;
};

static constexpr size_t SCRIPT_CACHE_MAX = 256;
/* Looked up by the file name as given, without making a string of it. */
struct script_name_hash {
	using is_transparent = void;
	size_t operator()(std::string_view name) const noexcept
	{
		return std::hash<std::string_view>{}(name);
	}
};

static thread_local std::unordered_map<std::string, compiled_script,
				       script_name_hash, std::equal_to<>>
	script_cache;

static bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static bool same_status(const compiled_script &c, const struct stat &st)
{
	return c.dev == st.st_dev && c.ino == st.st_ino &&
	       c.size == st.st_size && same_time(c.mtime, st.st_mtim) &&
	       same_time(c.ctime, st.st_ctim);
}

/* Watching starts with the first compiled script once threads may run
 * (not before the process forks); until then files are checked. */
static std::mutex watch_lock;
static bool watch_tried;

static void watch_changed(const char *path, uint32_t mask, void *arg)
{
	(void)arg;
	luacall_preload_changed(path, mask);
}

void watch_ensure(void)
{
	if (!watch_allowed.load(std::memory_order_relaxed))
		return;
	std::scoped_lock lk(watch_lock);
	if (watch_tried)
		return;
	watch_tried = true;
	int err = luacall_watch_start("lua", watch_changed, nullptr);
	if (err)
		DEBUG_WARNING("script changes are not watched (%m): scripts "
			      "are checked on every run\n",
			      err);
}

void watch_end(void)
{
	std::scoped_lock lk(watch_lock);
	luacall_watch_stop();
	watch_tried = false;
}

static int load_cached(lua_State *L, const char *file,
		       const compiled_script &c)
{
	char name[520];
	std::snprintf(name, sizeof(name), "@%s", file);
	return luaL_loadbufferx(L, c.code.data(), c.code.size(), name, "b");
}

/* Load file as luaL_loadfilex does (any chunk mode), from the cache when
 * the file has not changed since it was compiled. */
int script_load(lua_State *L, const char *file)
{
	const uint64_t gen = luacall_watch_gen();
	struct stat st;
	bool have_st = false;
	try {
		auto it = script_cache.find(std::string_view(file));
		if (it != script_cache.end()) {
			const compiled_script &c = it->second;
			if (c.gen && c.gen == gen && !luacall_watch_pending()) {
				if (luacall_state_kept(L, file, gen))
					return LUA_OK;
				luacall_state_keep(file, c.code, gen);
				return load_cached(L, file, c);
			}
			if (!c.gen && stat(file, &st) == 0) {
				have_st = true;
				if (same_status(c, st))
					return load_cached(L, file, c);
			}
			script_cache.erase(it);
		}
	} catch (...) {
	}

	/* Compiling: the generation was taken before the file is read, so a
	 * change meanwhile is not missed. */
	watch_ensure();
	const uint64_t now_gen = luacall_watch_gen();
	const bool watched = now_gen && !luacall_watch_pending() &&
			     luacall_watch_covers(file);
	if (!watched && !have_st && stat(file, &st) != 0)
		return luaL_loadfilex(L, file, nullptr);
	int err = luaL_loadfilex(L, file, nullptr);
	if (err != LUA_OK)
		return err;
	compiled_script c{};
	if (watched) {
		c.gen = now_gen;
	} else {
		struct timespec now;
		if (clock_gettime(CLOCK_REALTIME, &now) != 0 ||
		    st.st_ctim.tv_sec + 2 > now.tv_sec)
			return err;
		c = {0,		 st.st_dev,  st.st_ino, st.st_size,
		     st.st_mtim, st.st_ctim, {}};
	}
	try {
		if (lua_dump(L, luacall_dump_writer, &c.code, 0) != 0)
			return err;
		if (script_cache.size() >= SCRIPT_CACHE_MAX)
			script_cache.clear();
		script_cache.insert_or_assign(file, std::move(c));
	} catch (...) {
	}
	return err;
}
