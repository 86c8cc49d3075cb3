/*
 * The control API's server, on its own thread and libre loop: the HTTP
 * listener and the routes of its requests (the Prometheus exposition,
 * WebSocket upgrades, files of www/, GET scripts whose answer is the
 * reply, and command scripts whose command the main thread carries out),
 * the queue on which command results come back from the main thread, and
 * a one-second housekeeping timer.
 */
#define DEBUG_MODULE "varnock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "core/api_parse.h"
#include "core/core_internal.h"
#include "core/metrics.h"
#include "core/varnock.h"
#include "cxx/log_esc.h"
#include "cxx/ref.h"
#include "script/luacall.h"
#include "script/memstore.h"
#include "websocket/sip_ua.h"
#include "websocket/websock.h"

struct api_state api;

/* ---- readiness ---------------------------------------------------------- */

/* Whether the control API listens, told by its thread to the main one. */
static struct {
	std::mutex lock;
	std::condition_variable cv;
	bool told = false;
	int err = 0;
} api_ready;

static void api_ready_tell(int err)
{
	std::scoped_lock lk(api_ready.lock);
	api_ready.told = true;
	api_ready.err = err;
	api_ready.cv.notify_all();
}

int api_ready_wait(void)
{
	std::unique_lock lk(api_ready.lock);
	api_ready.cv.wait(lk, [] { return api_ready.told; });
	return api_ready.err;
}

/* ---- answers of commands and GET scripts -------------------------------- */

/* Hand the status back to the API thread, unless it has already ended. */
void http_reply_status(struct http_conn *conn, int status)
{
	std::scoped_lock lk(api.lock);
	if (api.closed || !api.pending.count(conn))
		return;
	if (mqueue_push(api.httpq, status, conn))
		DEBUG_WARNING("control API reply could not be queued\n");
}

static void http_queue_handler(int id, void *data, void *arg) noexcept
{
	(void)arg;
	auto *conn = static_cast<struct http_conn *>(data);
	{
		std::scoped_lock lk(api.lock);
		if (!api.pending.erase(conn))
			return;
	}
	api_status_reply(conn, id);
	mem_deref(conn);
}

/* Answer of a GET script, on the API thread; nothing when the API has
 * already let the connection go. */
static void http_get_handler(int result, const char *text, void *arg)
{
	auto *conn = static_cast<struct http_conn *>(arg);
	{
		std::scoped_lock lk(api.lock);
		if (!api.pending.erase(conn))
			return;
	}
	if (result == 0 && text)
		(void)api_reply(conn, 200, "OK", "application/json", text,
				std::strlen(text));
	else
		(void)api_reply(conn, 200, "OK", "application/json",
				"{\"error\":1}", 11);
	api_conn_finish(conn);
	mem_deref(conn);
}

/* ---- requests (API thread) ---------------------------------------------- */

/*
 * A page in a local browser can reach the API's loopback address too: a
 * command from a web origin runs only when the operator allowed it.
 */
static bool origin_allowed(const struct http_msg *msg)
{
	const struct http_hdr *h = http_msg_xhdr(msg, "Origin");
	if (!h)
		return true;
	std::string_view origin = cxx::sv(h->val);
	std::scoped_lock lk(api.lock);
	return std::find(api.allowed_origins.begin(),
			 api.allowed_origins.end(),
			 origin) != api.allowed_origins.end();
}

/*
 * Checks made before any script runs: a page of a DNS-rebound name reaches
 * a loopback API with its own Host, a refused body must not be read as a
 * request, and only lua/<path>.lua runs. 0, or the status of the refusal.
 */
static uint16_t http_request_check(std::string &path,
				   const struct http_msg *msg)
{
	uint16_t st;
	{
		std::scoped_lock lk(api.lock);
		st = api_host_check(&api.hosts, msg);
	}
	if (st) {
		DEBUG_WARNING("refused %r %r: Host is not this API's (%u)\n",
			      &msg->met, &msg->path, st);
		return st;
	}
	st = api_body_check(msg);
	if (st) {
		DEBUG_WARNING("refused %r %r: body (%u)\n", &msg->met,
			      &msg->path, st);
		return st;
	}
	if (!pl_strcmp(&msg->met, "GET") &&
	    metrics_path_match(cxx::sv(msg->path)))
		return 0; /* served by the switch itself */
	st = api_script_path(path, cxx::sv(msg->path));
	if (st)
		DEBUG_WARNING("refused %r: the target names no script (%u)\n",
			      &msg->met, st);
	return st;
}

static void http_api_handler(struct http_conn *conn,
			     const struct http_msg *msg, void *arg) noexcept
{
	(void)arg;
	{
		/* A further request on a connection whose reply is still
		 * due is not read: the reply closes the connection. */
		std::scoped_lock lk(api.lock);
		if (api.pending.count(conn))
			return;
	}
	std::string path;
	uint16_t st = http_request_check(path, msg);
	if (st) {
		api_refuse(conn, st);
		return;
	}
	/* Scrapes come every few seconds and say nothing new: not logged. */
	if (!pl_strcmp(&msg->met, "GET") &&
	    metrics_path_match(cxx::sv(msg->path))) {
		api_metrics_reply(conn);
		return;
	}
	/* A WebSocket's query carries its client's token: not logged. */
	static const struct pl hidden = PL("(not shown)");
	DEBUG_INFO("got api request from %J  %s  params %r method %r \n",
		   http_conn_peer(conn), path.c_str(),
		   path == "/ws" ? &hidden : &msg->prm, &msg->met);

	if (pl_strcmp(&msg->met, "GET")) {
		if (!origin_allowed(msg)) {
			DEBUG_WARNING("refused %r %s from origin %r\n",
				      &msg->met, path.c_str(),
				      &http_msg_xhdr(msg, "Origin")->val);
			api_refuse(conn, 403);
			return;
		}
		size_t len = msg->mb ? mbuf_get_left(msg->mb) : 0;
		{
			std::scoped_lock lk(api.lock);
			try {
				api.pending.insert(conn);
			} catch (...) {
				api_refuse(conn, 500);
				return;
			}
			mem_ref(conn);
		}
		int err = lua_request(path.c_str(), http_resp_handler, conn,
				      false, "%b",
				      len ? mbuf_buf(msg->mb) : nullptr, len);
		if (err) {
			/* The script will never answer: reply now. */
			{
				std::scoped_lock lk(api.lock);
				api.pending.erase(conn);
			}
			api_status_reply(conn, err);
			mem_deref(conn);
		}
		return;
	}

	struct pl query = msg->prm;
	if (query.l && query.p[0] == '?') {
		++query.p;
		--query.l;
	}
	if (path == "/ws") {
		/* A page may open a WebSocket to any address: only the
		 * switch's own pages and the allowed origins may connect. */
		if (http_msg_hdr_has_value(msg, HTTP_HDR_UPGRADE,
					   "websocket") &&
		    !websock_origin_own(conn, msg) && !origin_allowed(msg)) {
			DEBUG_WARNING("refused WebSocket from origin %H\n",
				      cxx::log_esc_pl,
				      &http_msg_xhdr(msg, "Origin")->val);
			api_refuse(conn, 403);
			return;
		}
		if (websock_accept_client(conn, msg) == 0)
			return;
	}

	if (http_static_reply(conn, path))
		return;
	/* Browsers ask every page's host for its icon: without a file in
	 * www/ (or a script of that name) the answer is no icon, not a
	 * failed script. */
	if (path == "/favicon.ico" && access("lua/favicon.ico.lua", F_OK)) {
		(void)http_reply(conn, 204, "No Content",
				 "Connection: close\r\n\r\n");
		api_conn_finish(conn);
		return;
	}

	/* The script runs on a script thread; this loop goes on serving and
	 * replies when its answer comes back (http_get_handler). */
	int err = 0;
	{
		std::scoped_lock lk(api.lock);
		try {
			api.pending.insert(conn);
			mem_ref(conn);
		} catch (...) {
			err = ENOMEM;
		}
	}
	if (!err) {
		err = lua_get_request(path.c_str(), http_get_handler, conn,
				      "%r", &query);
		if (err) {
			std::scoped_lock lk(api.lock);
			api.pending.erase(conn);
			mem_deref(conn);
		}
	}
	if (err) {
		(void)api_reply(conn, 200, "OK", "application/json",
				"{\"error\":1}", 11);
		api_conn_finish(conn);
	}
}

/* ---- the thread --------------------------------------------------------- */

/* Housekeeping, every second on the API thread. */
static void timer_call(void *arg)
{
	auto *t = static_cast<struct tmr *>(arg);
	if (!running.load(std::memory_order_acquire)) {
		tmr_cancel(t);
		re_cancel();
		return;
	}
	tmr_start(t, 1000, timer_call, t);
	memstore_timer_prune();
}

/* The thread ends at once when the API cannot listen: the start fails. */
int api_thread(struct sa addr, re_signal_h *sigh)
{
	int err = re_thread_init();
	if (err) {
		DEBUG_WARNING("control API loop: %m\n", err);
		api_ready_tell(err);
		return err;
	}

	fd_setsize(MAX_FDS);

	struct http_sock *sock = nullptr;
	err = http_listen(&sock, &addr, http_api_handler, nullptr);
	if (err)
		DEBUG_WARNING("control API cannot listen on %J: %m\n", &addr,
			      err);
	api_ready_tell(err);
	if (err) {
		re_thread_close();
		return err;
	}
	websock_init();
	DEBUG_INFO("listening on api %J \n", &addr);

	struct tmr tmr;
	tmr_init(&tmr);
	tmr_start(&tmr, 1000, timer_call, &tmr);

	{
		std::scoped_lock lk(api.lock);
		err = mqueue_alloc(&api.httpq, http_queue_handler, nullptr);
		if (err)
			DEBUG_WARNING("control API reply queue: %m\n", err);
		api.closed = err != 0;
	}
	struct dnsc *dnsc = nullptr;
	dnsc_get(&dnsc);
	sip_ua_init(dnsc);

	err = re_main(sigh);

	sip_ua_destroy();
	websock_destroy();
	list_flush(&closers);
	tmr_cancel(&tmr);
	{
		std::scoped_lock lk(api.lock);
		api.closed = true;
		for (struct http_conn *conn : api.pending)
			mem_deref(conn);
		api.pending.clear();
		api.httpq = static_cast<struct mqueue *>(mem_deref(api.httpq));
	}
	mem_deref(sock);
	luacall_close_loop();
	re_thread_close();
	return err;
}
