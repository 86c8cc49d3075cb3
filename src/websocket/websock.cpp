/*
 * WebSocket server on the control API address.
 *
 * Clients connect to "/ws" naming themselves with a client id and a
 * channel; the server keeps the connected clients in wslist, routes their
 * messages by channel and sends texts to them by id. Connections, wslist
 * and wserver belong to the control API thread. Script threads send
 * through a queue that the control API thread empties: libre's sockets and
 * reference counts are not thread-safe. So that a script still learns at
 * once whether its client is connected, the ids of the connected clients
 * are kept in a locked set beside wslist; the script is not held up
 * waiting for the control API loop, which may itself be busy running a
 * script.
 * script. The opening handshake is in websock_accept.cpp, the sending in
 * websock_send.cpp; websock_internal.h holds what the files share.
 */
#define DEBUG_MODULE "websock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "cxx/json.h"
#include "cxx/log_esc.h"
#include "cxx/log_limit.h"
#include "script/luacall.h"
#include "core/metrics.h"
#include "websocket/websock.h"
#include "websocket/websock_internal.h"

/* Largest message limit libre can hold: it buffers 128 KiB a connection. */
static constexpr uint64_t MESSAGE_LIMIT_CAP = 65536;

/* The settings, described in websock_internal.h. */
std::atomic<size_t> max_clients{1000};
std::atomic<uint64_t> max_message{65536};
std::atomic<size_t> max_waiting{64};
std::atomic<size_t> max_per_source{100};
std::atomic<uint64_t> idle_ms{60000};
std::atomic<unsigned> max_pings{10};

struct list wslist;
struct websock *wserver;
struct websock_ua_handlers ua_handlers;
void *ua_arg;
struct ws_shared shared;

static cxx::log_limit garbage_log[2]; /* CHANNEL_SIP, CHANNEL_RTP */

/* ---- settings -------------------------------------------------------- */

void websock_configure(const struct odict *conf)
{
	long long clients = cxx::odict_int(conf, "websocket_max_clients", -1);
	if (clients >= 0)
		max_clients =
			static_cast<size_t>(std::min(clients, 1000000LL));
	long long msg = cxx::odict_int(conf, "websocket_max_message", -1);
	if (msg >= 0)
		max_message = std::clamp(static_cast<uint64_t>(msg),
					 uint64_t{1}, MESSAGE_LIMIT_CAP);
	long long waiting = cxx::odict_int(conf, "websocket_max_waiting", -1);
	if (waiting >= 0)
		max_waiting = static_cast<size_t>(
			std::clamp(waiting, 1LL, 1000000LL));
	long long source =
		cxx::odict_int(conf, "websocket_max_per_source", -1);
	if (source >= 0)
		max_per_source =
			static_cast<size_t>(std::min(source, 1000000LL));
	long long idle = cxx::odict_int(conf, "websocket_idle_timeout", -1);
	if (idle >= 0)
		idle_ms =
			static_cast<uint64_t>(std::min(idle, 86400LL)) * 1000;
	long long pings = cxx::odict_int(conf, "websocket_max_pings", -1);
	if (pings >= 0)
		max_pings = static_cast<unsigned>(std::min(pings, 1000000LL));
}

/* ---- client records ---------------------------------------------------- */

struct websocket *ws_find(const char *client_id)
{
	for (struct le *le = wslist.head; le; le = le->next) {
		auto *ws = static_cast<struct websocket *>(le->data);
		if (ws->client_id == client_id)
			return ws;
	}
	return nullptr;
}

/* Send a control frame of the server's own (unmasked) on tc. */
static void ws_send_control(struct websocket *ws, uint8_t opcode,
			    const uint8_t *p, size_t n)
{
	if (ws->closed || ws->mute || !ws->tc || n > 125)
		return;
	struct mbuf *mb = mbuf_alloc(2 + n);
	if (!mb)
		return;
	int err = mbuf_write_u8(mb, static_cast<uint8_t>(0x80 | opcode));
	err |= mbuf_write_u8(mb, static_cast<uint8_t>(n));
	if (n)
		err |= mbuf_write_mem(mb, p, n);
	mb->pos = 0;
	if (!err)
		(void)tcp_send(ws->tc, mb);
	mem_deref(mb);
}

/*
 * Close an open connection at once: a Close frame with its status code
 * (RFC 6455 section 7.4.1) and then the TCP connection. libre would
 * otherwise keep the connection up to 10 s waiting for the peer's Close,
 * past the record, the frame checks and, at shutdown, the loop that could
 * end it.
 */
static void ws_close_code(struct websocket *ws, uint16_t code)
{
	const uint8_t status[] = {static_cast<uint8_t>(code >> 8),
				  static_cast<uint8_t>(code)};
	ws_send_control(ws, WEBSOCK_CLOSE, status, sizeof(status));
	ws->mute = true; /* libre's own Close then fails: no lingering */
}

static void ws_close_now(struct websocket *ws)
{
	ws_close_code(ws, WEBSOCK_GOING_AWAY);
}

void websocket_destructor(void *arg) noexcept
{
	auto *ws = static_cast<struct websocket *>(arg);
	if (ws->listed) {
		std::scoped_lock lk(shared.lock);
		shared.ids.erase(ws->client_id);
	}
	list_unlink(&ws->le);
	tmr_cancel(&ws->idle);
	if (ws->listed &&
	    (ws->channel == CHANNEL_SIP || ws->channel == CHANNEL_RTP) &&
	    ua_handlers.goneh)
		ua_handlers.goneh(ws->client_id.c_str(), ua_arg);
	metrics_set(METRIC_WS_CLIENTS, list_count(&wslist));
	ws_close_now(ws);
	mem_deref(ws->conn);
	mem_deref(ws->guard);
	mem_deref(ws->tc);
	mem_deref(ws->backlog);
	std::printf("webocket destory \n");
	ws->~websocket();
}

/* ---- frame guard: a TCP helper under libre's decoder ---------------- */

bool guard_send(int *err, struct mbuf *mb, void *arg) noexcept
{
	(void)mb;
	auto *ws = static_cast<struct websocket *>(arg);
	if (!ws->mute)
		return false;
	*err = ENOTCONN;
	return true;
}

bool guard_recv(int *err, struct mbuf *mb, bool *estab, void *arg) noexcept
{
	(void)estab;
	auto *ws = static_cast<struct websocket *>(arg);
	const uint64_t now = tmr_jiffies();
	int e = ws->scan.feed(mbuf_buf(mb), mbuf_get_left(mb), max_message,
			      now, max_pings);
	if (ws->scan.frames() != ws->frames) {
		ws->frames = ws->scan.frames();
		ws->last_frame = now;
		ws->pinged = false;
	}
	if (!e)
		return false;
	DEBUG_WARNING("websocket client %H: %s, closing\n", cxx::log_esc,
		      ws->client_id.c_str(), ws->scan.why());
	if (ws->conn)
		(void)websock_close(ws->conn,
				    e == EOVERFLOW ? WEBSOCK_MESSAGE_TOO_BIG
				    : e == EBUSY   ? WEBSOCK_POLICY_VIOLATION
						   : WEBSOCK_PROTOCOL_ERROR,
				    nullptr);
	*err = e; /* closes the TCP connection, then libre's and ours */
	return true;
}

/* ---- idle clients ------------------------------------------------------ */

/*
 * A client that has sent no whole frame for half the idle time-out is
 * pinged; browsers and WebSocket libraries answer with a pong, which is a
 * frame, so a live client that has nothing to say stays. One that answers
 * nothing for the whole time-out is closed with 1001 (going away).
 */
void idle_handler(void *arg) noexcept
{
	auto *ws = static_cast<struct websocket *>(arg);
	const uint64_t limit = idle_ms;
	if (!limit || ws->closed)
		return;
	const uint64_t quiet = tmr_jiffies() - ws->last_frame;
	if (quiet >= limit) {
		DEBUG_WARNING("websocket client %H (%j): no frame for %llu s, "
			      "closing\n",
			      cxx::log_esc, ws->client_id.c_str(), &ws->peer,
			      static_cast<unsigned long long>(quiet / 1000));
		ws_close_code(ws, WEBSOCK_GOING_AWAY);
		srv_websock_close_handler(ETIMEDOUT, ws); /* releases ws */
		return;
	}
	const uint64_t half = limit / 2;
	if (quiet >= half && !ws->pinged) {
		ws_send_control(ws, WEBSOCK_PING, nullptr, 0);
		ws->pinged = true;
	}
	tmr_start(&ws->idle, quiet < half ? half - quiet : limit - quiet,
		  idle_handler, ws);
}

/* ---- receiving --------------------------------------------------------- */

/* A script client's message has had its run (control API thread). */
static void script_done_handler(int result, const char *text,
				void *arg) noexcept
{
	(void)result;
	(void)text;
	auto *b = static_cast<struct ws_backlog *>(arg);
	if (b->waiting)
		--b->waiting;
}

/*
 * Hand a script client's message to its script. The runs have script
 * threads of their own and start in the order the messages came; a client
 * that has more messages waiting than the bound loses the next ones, so
 * that one client cannot queue up work without end.
 */
static void script_message(struct websocket *ws, const uint8_t *p, size_t n)
{
	struct ws_backlog *b = ws->backlog;
	const size_t bound = max_waiting;
	if (b->waiting >= bound) {
		metrics_add(METRIC_WS_DROPPED);
		unsigned held = 0;
		if (ws->drop_log.pass(tmr_jiffies(), &held))
			DEBUG_WARNING("websocket client %H: %zu messages wait "
				      "for their script, dropping more (%u "
				      "dropped since last told)\n",
				      cxx::log_esc, ws->client_id.c_str(),
				      bound, held);
		return;
	}
	int err = lua_client_request("/websocket/recieve", script_done_handler,
				     b, "%b", p, n);
	if (err) {
		DEBUG_WARNING("websocket message of %H not handed to its "
			      "script: %m\n",
			      cxx::log_esc, ws->client_id.c_str(), err);
		return;
	}
	++b->waiting;
}

void websock_route(const char *client_id, int channel, const uint8_t *p,
		   size_t n)
{
	if (channel == CHANNEL_API) {
		struct websocket *ws =
			client_id ? ws_find(client_id) : nullptr;
		if (ws)
			script_message(ws, p, n);
		return;
	}
	if (channel != CHANNEL_SIP && channel != CHANNEL_RTP)
		return;

	/* The text is not printed: a REGISTER carries a password. */
	struct odict *o = nullptr;
	int err = cxx::json_decode_object(
		&o, reinterpret_cast<const char *>(p), n);
	if (err) {
		unsigned held = 0;
		if (garbage_log[channel - 1].pass(tmr_jiffies(), &held))
			DEBUG_WARNING("json decode failed (client id %H, "
				      "channel %d, %u more held back)\n",
				      cxx::log_esc, client_id, channel, held);
		if (channel == CHANNEL_SIP && ua_handlers.texth)
			ua_handlers.texth(client_id, ua_arg);
		return;
	}
	if (ua_handlers.msgh)
		ua_handlers.msgh(client_id, o, ua_arg);
	mem_deref(o);
}

void srv_websock_recv_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			      void *arg) noexcept
{
	(void)hdr; /* text and binary alike */
	auto *ws = static_cast<struct websocket *>(arg);
	if (ws->channel == CHANNEL_API)
		script_message(ws, mbuf_buf(mb), mbuf_get_left(mb));
	else
		websock_route(ws->client_id.c_str(), ws->channel, mbuf_buf(mb),
			      mbuf_get_left(mb));
}

void srv_websock_close_handler(int err, void *arg) noexcept
{
	auto *ws = static_cast<struct websocket *>(arg);
	ws->closed = true;
	if (ws->channel == CHANNEL_SIP) {
		re_printf("sip ws close %m\n", err);
		if (ua_handlers.closeh)
			ua_handlers.closeh(ws->client_id.c_str(), ua_arg);
	}
	re_printf("ws close %m\n", err);
	mem_deref(ws);
}

/* ---- life ----------------------------------------------------------------
 */

static bool wserver_down; /* its shutdown handler has run */

void websock_ua_handlers_set(const struct websock_ua_handlers *h, void *arg)
{
	ua_handlers = h ? *h : websock_ua_handlers{};
	ua_arg = h ? arg : nullptr;
}

/*
 * libre revives the instance for this call from inside its destructor: it
 * must not be released here (the destructor would free it under itself).
 */
static void ws_shutdown_handler(void *arg) noexcept
{
	(void)arg;
	std::printf("websocket server shutting down\n");
	wserver_down = true;
}

int websock_init(void)
{
	if (wserver)
		return EALREADY;
	list_init(&wslist);
	int err = websock_alloc(&wserver, ws_shutdown_handler, nullptr);
	if (err) {
		re_fprintf(stderr, "websocket alloc error: %m\n", err);
		wserver = nullptr;
		return err;
	}
	std::scoped_lock lk(shared.lock);
	shared.owner = std::this_thread::get_id();
	err = mqueue_alloc(&shared.mq, ws_queue_handler, nullptr);
	if (err) {
		DEBUG_WARNING("websocket send queue: %m\n", err);
		shared.mq = nullptr;
	}
	return 0;
}

void websock_get(struct websock **wsp)
{
	if (wsp)
		*wsp = wserver;
}

void websock_destroy(void)
{
	struct mqueue *mq;
	{
		std::scoped_lock lk(shared.lock);
		mq = shared.mq;
		shared.mq = nullptr;
		shared.out.clear();
		shared.out_bytes = 0;
		shared.woken = false;
		shared.owner = std::thread::id();
	}
	mem_deref(mq);
	while (wslist.head)
		mem_deref(wslist.head->data); /* unlinks itself */
	if (wserver) {
		/* Its connections are gone, so the handler runs at once and
		 * leaves the one revived reference to drop. */
		struct websock *sock = wserver;
		wserver = nullptr;
		wserver_down = false;
		websock_shutdown(sock);
		if (wserver_down)
			mem_deref(sock);
	}
}
