/*
 * Call registry, for scripts: get_calls answers the list of calls
 * (get_call_list) as a JSON array. The script runner lies below the call
 * registry and takes the function through luacall_fn_add.
 */
#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>
#include <lua.hpp>

#include "call/call.h"
#include "call/call_script.h"
#include "script/luacall.h"

static int lua_get_calls(lua_State *L)
{
	struct mbuf *mb = mbuf_alloc(100);
	if (!mb)
		return 0;
	mbuf_write_str(mb, "[");
	get_call_list(mb);
	mbuf_write_str(mb, "]");
	lua_pushlstring(L, reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);
	return 1;
}

void call_script_register(void)
{
	int err = luacall_fn_add("get_calls", lua_get_calls);
	if (err)
		DEBUG_WARNING("get_calls not offered to scripts: %m\n", err);
}
