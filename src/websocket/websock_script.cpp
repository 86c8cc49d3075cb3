/*
 * WebSocket server, for scripts: websocket_send(id, message) sends a text
 * message to the connected client of that id (websock_send_msg) and
 * answers 0 or the error. The script runner lies below the server and
 * takes the function through luacall_fn_add; its warnings keep the
 * runner's module name, as scripts' other functions do.
 */
#define DEBUG_MODULE "luacall"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>
#include <lua.hpp>

#include "script/luacall.h"
#include "websocket/websock.h"
#include "websocket/websock_script.h"

static const char *arg_text(lua_State *L, int idx)
{
	return lua_tolstring(L, idx, nullptr);
}

static int lua_websocket_send(lua_State *L)
{
	if (lua_gettop(L) != 2)
		return 0;
	const char *id = arg_text(L, 1);
	const char *msg = arg_text(L, 2);
	int r = websock_send_msg(id, "%s", msg);
	if (r)
		DEBUG_WARNING("websocket send failed with err %d client id %s "
			      " \n",
			      r, id);
	lua_pushinteger(L, r);
	return 1;
}

void websock_script_register(void)
{
	int err = luacall_fn_add("websocket_send", lua_websocket_send);
	if (err)
		DEBUG_WARNING("websocket_send not offered to scripts: %m\n",
			      err);
}
