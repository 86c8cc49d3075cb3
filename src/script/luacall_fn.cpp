/*
 * Script runner: the switch's functions that every script's state offers
 * as globals. The runner's own (the shared store, HTTP, FastAGI) are
 * below; subsystems above the runner add theirs with luacall_fn_add at
 * start-up (the call list from call/, sending to WebSocket clients from
 * websocket/), so that the runner needs none of their headers.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>
#include <lua.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "script/curl_cli.h"
#include "script/fastagi.h"
#include "script/luacall.h"
#include "script/memstore.h"
#include "script/redis.h"

static const char *arg_text(lua_State *L, int idx)
{
	return lua_tolstring(L, idx, nullptr);
}

static int push_bytes_handler(lua_State *L)
{
	const auto *p = static_cast<const char *>(lua_touserdata(L, 1));
	lua_pushlstring(L, p, static_cast<size_t>(lua_tointeger(L, 2)));
	return 1;
}

/*
 * Push a copy of len bytes. Copying may fail at the script's memory limit,
 * and Lua's error would jump past the caller's release of the bytes: the
 * copy is made under a protected call, and its error raised again only
 * once release (given the bytes) has run.
 */
static int push_bytes(lua_State *L, char *p, size_t len,
		      void (*release)(char *))
{
	/* No allocation here: a C function without upvalues, a light user
	 * data and an integer fit the slots every C function is given. */
	lua_pushcfunction(L, push_bytes_handler);
	lua_pushlightuserdata(L, p);
	lua_pushinteger(L, static_cast<lua_Integer>(len));
	int r = lua_pcall(L, 2, 1, 0);
	release(p);
	if (r != LUA_OK)
		return lua_error(L);
	return 1;
}

static void release_malloc(char *p)
{
	std::free(p);
}

static void release_mem(char *p)
{
	mem_deref(p);
}

/* Push the result and, when it is 0, the malloc'd answer (nil otherwise);
 * the answer is freed either way. */
static int push_result(lua_State *L, int r, char *answer)
{
	lua_pushinteger(L, r);
	if (!r && answer) {
		push_bytes(L, answer, std::strlen(answer), release_malloc);
		return 2;
	}
	lua_pushnil(L);
	std::free(answer);
	return 2;
}

/* An argument as a byte string with its length (NUL bytes included);
 * false for a type without text, which the store takes as none. */
static bool arg_bytes(lua_State *L, int idx, struct pl *pl)
{
	size_t len = 0;
	const char *p = lua_tolstring(L, idx, &len);
	pl->p = p;
	pl->l = p ? len : 0;
	return p != nullptr;
}

static int lua_memstore_get(lua_State *L)
{
	if (lua_gettop(L) != 2)
		return 0;
	struct pl key;
	bool has_key = arg_bytes(L, 2, &key);
	size_t len = 0;
	char *v = nullptr;
	if (redis_enabled()) {
		/* A store that cannot be reached: nil and the error. */
		int err = redis_cmd_get_bytes(&v, &len, arg_text(L, 1),
					      has_key ? &key : nullptr);
		if (err) {
			lua_pushnil(L);
			lua_pushinteger(L, err);
			return 2;
		}
	} else {
		v = memstore_cmd_get_bytes(arg_text(L, 1),
					   has_key ? &key : nullptr, &len);
	}
	if (!v)
		return 0;
	return push_bytes(L, v, len, release_mem);
}

static int lua_memstore_set(lua_State *L)
{
	if (lua_gettop(L) != 3)
		return 0;
	struct pl key, value;
	bool has_key = arg_bytes(L, 2, &key);
	bool has_value = arg_bytes(L, 3, &value);
	const struct pl *k = has_key ? &key : nullptr;
	const struct pl *v = has_value ? &value : nullptr;
	lua_pushinteger(L, redis_enabled()
				   ? redis_cmd_set_bytes(arg_text(L, 1), k, v)
				   : memstore_cmd_set_bytes(arg_text(L, 1), k, v));
	return 1;
}

static int lua_curl_download(lua_State *L)
{
	if (lua_gettop(L) != 2)
		return 0;
	lua_pushinteger(L, curl_download_file(arg_text(L, 1), arg_text(L, 2)));
	return 1;
}

static int lua_curl_head(lua_State *L)
{
	if (lua_gettop(L) != 1)
		return 0;
	char buf[512] = "";
	int r = curl_get_head(arg_text(L, 1), buf);
	lua_pushinteger(L, r);
	lua_pushstring(L, buf);
	return 2;
}

static int lua_curl_post(lua_State *L)
{
	int n = lua_gettop(L);
	if (n < 2)
		return 0;
	const char *url = arg_text(L, 1);
	const char *body = arg_text(L, 2);
	const char *user = n == 4 ? arg_text(L, 3) : nullptr;
	const char *pass = n == 4 ? arg_text(L, 4) : nullptr;
	char *answer = nullptr;
	int r = curl_post(url, body, &answer, user, pass);
	if (r)
		DEBUG_WARNING("curl post failed with err %d url %s data %s \n",
			      r, url, body);
	return push_result(L, r, answer);
}

static int lua_curl_get(lua_State *L)
{
	if (lua_gettop(L) != 1)
		return 0;
	const char *url = arg_text(L, 1);
	char *answer = nullptr;
	int r = curl_get(url, &answer);
	if (r)
		DEBUG_WARNING("curl get failed with err %d url %s  \n", r,
			      url);
	return push_result(L, r, answer);
}

static int lua_fastagi_exec(lua_State *L)
{
	if (lua_gettop(L) != 3)
		return 0;
	const char *host = arg_text(L, 1);
	int isnum = 0;
	lua_Integer port = lua_tointegerx(L, 2, &isnum);
	const char *req = arg_text(L, 3);
	char *reply = nullptr;
	int r = fastagi(host, isnum ? static_cast<int>(port) : 0, req, &reply);
	if (r)
		DEBUG_WARNING("Fastagi call failed with err %d data %s  \n", r,
			      req);
	return push_result(L, r, reply);
}

struct script_fn {
	const char *name; /* no ref: a literal of its registrant */
	lua_CFunction fn;
};

static const struct script_fn runner_fns[] = {
	{"redis_cmd_get", lua_memstore_get},
	{"redis_cmd_set", lua_memstore_set},
	{"curl_download_file", lua_curl_download},
	{"curl_get_head", lua_curl_head},
	{"curl_post", lua_curl_post},
	{"curl_get", lua_curl_get},
	{"fastagi_exec", lua_fastagi_exec},
};

/*
 * The functions added by other subsystems, in the order they were added.
 * A thread's base state is built once and every run starts from its
 * bytes, so a function added after the first state was built would be
 * missing from the states built before: added ones are taken only until
 * a state has been given them, and refused after that.
 */
static constexpr size_t ADDED_MAX = 16;
static struct {
	std::mutex lock;
	struct script_fn fns[ADDED_MAX] = {};
	size_t count = 0;
	bool given = false; /* a state has them: no more may be added */
} added;

int luacall_fn_add(const char *name, int (*fn)(struct lua_State *L))
{
	if (!name || !*name || !fn)
		return EINVAL;
	for (const struct script_fn &f : runner_fns)
		if (!std::strcmp(f.name, name))
			return EEXIST;
	std::scoped_lock lk(added.lock);
	for (size_t i = 0; i < added.count; ++i)
		if (!std::strcmp(added.fns[i].name, name))
			return added.fns[i].fn == fn ? 0 : EEXIST;
	if (added.given) {
		DEBUG_WARNING("script function %s added after the first "
			      "script state: not offered\n",
			      name);
		return EBUSY;
	}
	if (added.count >= ADDED_MAX)
		return ENOSPC;
	added.fns[added.count++] = {name, fn};
	return 0;
}

void lua_register_functions(struct lua_State *L)
{
	for (const struct script_fn &f : runner_fns)
		lua_register(L, f.name, f.fn);
	/* A copy: lua_register may raise, and must not with the lock held. */
	struct script_fn fns[ADDED_MAX];
	size_t n = 0;
	{
		std::scoped_lock lk(added.lock);
		added.given = true;
		n = added.count;
		std::memcpy(fns, added.fns, n * sizeof(fns[0]));
	}
	for (size_t i = 0; i < n; ++i)
		lua_register(L, fns[i].name, fns[i].fn);
}
