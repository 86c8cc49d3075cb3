/*
 * The control API's commands: a command script's answer names what the
 * main thread does (start or change a call, add or remove a channel, set
 * SIP settings, create a worker), and its status goes back to the API
 * thread as the reply. Workers are named scripts that run periodically on
 * the main loop until their answer stops asking for the next run.
 */
#define DEBUG_MODULE "varnock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/api_parse.h"
#include "core/core_internal.h"
#include "cxx/json.h"
#include "call/call.h"
#include "registrar/channel.h"
#include "script/luacall.h"

struct list workers; /* api_worker; one ref each */

enum HTTP_ACTION {
	HTTP_CALL_CREATE = 1,
	HTTP_CHANNEL_REGISTER = 2,
	HTTP_CALL_MODIFY = 3,
	HTTP_WORKER_CREATE = 4,
	HTTP_SET_SETTINGS = 5,
	HTTP_CHANNEL_UNREGISTER = 6,
};

/* A named periodic script; its timer runs on the main loop. */
struct api_worker {
	char *name; /* owned */
	int delay;  /* seconds */
	struct tmr tmr;
	struct le le; /* in workers */
};

/* ---- workers (main thread) --------------------------------------------- */

static void worker_timer(void *arg);

static void worker_destructor(void *arg) noexcept
{
	auto *w = static_cast<struct api_worker *>(arg);
	tmr_cancel(&w->tmr);
	DEBUG_INFO("worker name %s destroyed \n", w->name);
	mem_deref(w->name);
	list_unlink(&w->le);
}

static void worker_resp_handler(int err, const struct odict *dict, void *arg)
{
	auto *w = static_cast<struct api_worker *>(arg);
	/* Two runs overlapped (a create command restarted the timer while a
	 * run was out) and the other one's answer ended the worker. */
	if (!list_contains(&workers, &w->le))
		return;
	if (!err) {
		w->delay = api_retry_decode(dict);
		if (w->delay > 0) {
			tmr_start(&w->tmr, (uint64_t)w->delay * 1000,
				  worker_timer, w);
			return;
		}
	}
	if (tmr_isrunning(&w->tmr))
		return; /* a create command restarted it meanwhile */
	lua_request("/worker/destroy", nullptr, nullptr, false,
		    "{\"name\":\"%H\"}", cxx::json_str, w->name);
	list_unlink(&w->le);
	mem_deref(w);
}

static void worker_timer(void *arg)
{
	auto *w = static_cast<struct api_worker *>(arg);
	lua_request("/worker/run", worker_resp_handler, w, true,
		    "{\"name\":\"%H\"}", cxx::json_str, w->name);
}

static struct api_worker *worker_find(const char *name)
{
	for (struct le *le = workers.head; le; le = le->next) {
		auto *w = static_cast<struct api_worker *>(le->data);
		if (!std::strcmp(w->name, name))
			return w;
	}
	return nullptr;
}

static void worker_create(const struct odict *dict, const struct api_cmd *cmd)
{
	const char *name = cxx::odict_str(dict, "name");
	if (!name)
		return;
	struct api_worker *w = worker_find(name);
	if (!w) {
		w = static_cast<struct api_worker *>(
			mem_zalloc(sizeof(*w), worker_destructor));
		if (!w)
			return;
		tmr_init(&w->tmr);
		if (str_dup(&w->name, name)) {
			mem_deref(w);
			return;
		}
		list_append(&workers, &w->le, w);
		DEBUG_INFO("created worker %s \n", name);
	}
	if (cmd->has_delay)
		w->delay = cmd->delay;
	w->delay = std::clamp(w->delay, 1, 3600);
	tmr_start(&w->tmr, (uint64_t)w->delay * 1000, worker_timer, w);
}

/* ---- commands (main thread) -------------------------------------------- */

void http_resp_handler(int err, const struct odict *dict, void *arg)
{
	auto *conn = static_cast<struct http_conn *>(arg);
	struct api_cmd cmd;
	int status = err;
	if (dict) {
		int cerr = api_cmd_decode(&cmd, dict);
		if (cerr) {
			DEBUG_WARNING("command refused: a number is %s\n",
				      cerr == ERANGE ? "out of range"
						     : "no integer");
			http_reply_status(conn, cerr);
			return;
		}
	} else {
		cmd = {};
	}

	switch (cmd.code) {
	case HTTP_CALL_CREATE: {
		const char *to = cxx::odict_str(dict, "to");
		const char *id = cxx::odict_str(dict, "call_id");
		const char *from = cxx::odict_str(dict, "from");
		status = send_call(to, id, cmd.channel_id, from, cmd.timeout,
				   cxx::odict_str(dict, "parent_call_id"));
		DEBUG_INFO("sent call to %s call id %s error code %d \n", to,
			   id, status);
		break;
	}
	case HTTP_CHANNEL_REGISTER: {
		/* Only an explicit false spares a TLS trunk the check. */
		const struct odict_entry *v = odict_lookup(dict, "tls_verify");
		bool verify = !v || v->type != ODICT_BOOL || v->u.boolean;
		if (v && v->type != ODICT_BOOL)
			DEBUG_WARNING("channel %d: tls_verify is not a "
				      "boolean, the certificate is "
				      "verified\n",
				      cmd.channel_id);
		add_channel(cxx::odict_str(dict, "registrar"),
			    cxx::odict_str(dict, "from"), cmd.channel_id,
			    cmd.reg, cxx::odict_str(dict, "password"), verify);
		break;
	}
	case HTTP_CALL_MODIFY: {
		const char *id = cxx::odict_str(dict, "call_id");
		status = modify_call(id);
		DEBUG_INFO("modify call %s error code %d \n", id, status);
		break;
	}
	case HTTP_WORKER_CREATE:
		worker_create(dict, &cmd);
		break;
	case HTTP_SET_SETTINGS:
		set_sip_settings(dict);
		break;
	case HTTP_CHANNEL_UNREGISTER:
		if (cmd.has_channel) {
			remove_channel(cmd.channel_id);
			DEBUG_INFO("Removed channel %d \n", cmd.channel_id);
		}
		break;
	default:
		break;
	}
	http_reply_status(conn, status);
}
