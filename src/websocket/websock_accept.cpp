/*
 * The WebSocket server's opening handshake. A "/ws" request names its
 * client id and channel in the query; the control API first asks
 * websock_origin_own whether a page's Origin is the server's own. The
 * client is taken unless its id is missing, too long or taken, or the
 * server or its source address already has as many clients as allowed;
 * refusals are logged at a bounded rate, and a request not taken goes on
 * to the control API's other answers. A client taken is upgraded under the
 * frame guard, its idle timer started, and the user agent's channels are
 * handed on to be authorised.
 */
#define DEBUG_MODULE "websock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "cxx/log_esc.h"
#include "cxx/log_limit.h"
#include "core/metrics.h"
#include "websocket/websock.h"
#include "websocket/websock_internal.h"

/* Longest client id taken; a longer one is refused like a missing one. */
static constexpr size_t MAX_ID_LEN = 256;

static cxx::log_limit refused_log;

/* ---- query ---------------------------------------------------------- */

int websock_query_param(const struct pl *query, const char *name,
			struct pl *val)
{
	if (!query || !name || !val || !*name)
		return EINVAL;
	if (!msg_param_decode(query, name, val))
		return 0;

	/* Browsers and most libraries write "?client_id=x&channel=0". */
	std::string_view q(query->p ? query->p : "", query->p ? query->l : 0);
	if (q.starts_with('?'))
		q.remove_prefix(1);
	std::string_view key(name);
	size_t pos = 0;
	while (pos <= q.size()) {
		size_t end = q.find_first_of("&;", pos);
		if (end == std::string_view::npos)
			end = q.size();
		std::string_view seg = q.substr(pos, end - pos);
		size_t eq = seg.find('=');
		if (eq != std::string_view::npos && seg.substr(0, eq) == key) {
			std::string_view v = seg.substr(eq + 1);
			v = v.substr(0, v.find_first_of(" \t\r\n#"));
			if (!v.empty()) {
				val->p = v.data();
				val->l = v.size();
				return 0;
			}
		}
		pos = end + 1;
	}
	return ENOENT;
}

int websock_channel_num(const struct pl *val)
{
	if (!val || !val->p)
		return 0;
	std::string_view v(val->p, val->l);
	bool neg = v.starts_with('-');
	if (neg)
		v.remove_prefix(1);
	if (v.empty() || v.size() > 9)
		return 0;
	int n = 0;
	for (char c : v) {
		if (c < '0' || c > '9')
			return 0;
		n = n * 10 + (c - '0');
	}
	return neg ? -n : n;
}

/* ---- accepting ------------------------------------------------------- */

bool websock_origin_own(struct http_conn *conn, const struct http_msg *msg)
{
	const struct http_hdr *h =
		msg ? http_msg_xhdr(msg, "Origin") : nullptr;
	if (!h)
		return true;
	struct sa local;
	if (!conn || tcp_conn_local_get(http_conn_tcp(conn), &local))
		return false;
	/* A page served from this address, by number or, on loopback, by
	 * the name localhost (RFC 6454 section 6.2: the port is left out
	 * when it is the scheme's default). */
	char port[8] = "";
	if (sa_port(&local) != 80)
		re_snprintf(port, sizeof(port), ":%u", sa_port(&local));
	char own[80];
	re_snprintf(own, sizeof(own),
		    sa_af(&local) == AF_INET6 ? "http://[%j]%s"
					      : "http://%j%s",
		    &local, port);
	if (!pl_strcasecmp(&h->val, own))
		return true;
	re_snprintf(own, sizeof(own), "http://localhost%s", port);
	return sa_is_loopback(&local) && !pl_strcasecmp(&h->val, own);
}

/* Connected clients from the address of peer (any port). */
static size_t source_count(const struct sa *peer)
{
	size_t n = 0;
	for (struct le *le = wslist.head; le; le = le->next) {
		auto *ws = static_cast<struct websocket *>(le->data);
		if (sa_cmp(&ws->peer, peer, SA_ADDR))
			++n;
	}
	return n;
}

static void refused(const char *why, const struct pl *id)
{
	unsigned held = 0;
	if (refused_log.pass(tmr_jiffies(), &held))
		DEBUG_WARNING("websocket client %H refused: %s (%u more "
			      "held back)\n",
			      cxx::log_esc_pl, id, why, held);
}

int websock_accept_client(struct http_conn *conn, const struct http_msg *msg)
{
	if (!conn || !msg)
		return EINVAL;
	struct pl id = PL_INIT, chan = PL_INIT;
	(void)websock_query_param(&msg->prm, "client_id", &id);
	re_printf("client id is %H \n", cxx::log_esc_pl, &id);
	if (!pl_isset(&id))
		return 1;
	if (!wserver)
		return ENOSYS;
	if (id.l > MAX_ID_LEN) {
		refused("client id too long", &id);
		return 1;
	}
	std::string client_id;
	try {
		client_id.assign(id.p, id.l);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	if (ws_find(client_id.c_str())) {
		DEBUG_WARNING("websock client allready exist \n");
		return 1;
	}
	if (list_count(&wslist) >= max_clients) {
		refused("too many clients", &id);
		return 1;
	}
	const struct sa *peer = http_conn_peer(conn);
	if (peer && max_per_source && source_count(peer) >= max_per_source) {
		refused("too many clients from its address", &id);
		return 1;
	}

	void *mem = mem_zalloc(sizeof(struct websocket), websocket_destructor);
	if (!mem) {
		re_fprintf(stderr, "websocket  alloc error: %m\n", ENOMEM);
		return ENOMEM;
	}
	auto *ws = new (mem) websocket{};
	ws->client_id = std::move(client_id); /* moved: cannot throw */
	ws->backlog = static_cast<struct ws_backlog *>(
		mem_zalloc(sizeof(struct ws_backlog), nullptr));
	if (!ws->backlog) {
		re_fprintf(stderr, "websocket  alloc error: %m\n", ENOMEM);
		ws->closed = true; /* not upgraded: nothing to close */
		mem_deref(ws);
		return ENOMEM;
	}

	/* The guard sees every byte before libre's decoder does. */
	ws->tc = static_cast<struct tcp_conn *>(mem_ref(http_conn_tcp(conn)));
	int err = tcp_register_helper(&ws->guard, ws->tc, 0, nullptr,
				      guard_send, guard_recv, ws);
	if (!err)
		err = websock_accept(&ws->conn, wserver, conn, msg, 0,
				     srv_websock_recv_handler,
				     srv_websock_close_handler, ws);
	if (err) {
		re_fprintf(stderr, "websocket accept error: %m\n", err);
		ws->closed = true; /* not upgraded: nothing to close */
		mem_deref(ws);
		return err;
	}

	if (!websock_query_param(&msg->prm, "channel", &chan))
		ws->channel = websock_channel_num(&chan);
	if (peer)
		ws->peer = *peer;
	ws->last_frame = tmr_jiffies();
	if (idle_ms)
		tmr_start(&ws->idle, idle_ms / 2, idle_handler, ws);
	list_append(&wslist, &ws->le, ws);
	metrics_set(METRIC_WS_CLIENTS, list_count(&wslist));
	try {
		std::scoped_lock lk(shared.lock);
		shared.ids.insert(ws->client_id);
		ws->listed = true;
	} catch (const std::bad_alloc &) {
		/* Upgraded, but no script could find it: close it again. */
		mem_deref(ws);
		return 0;
	}
	DEBUG_INFO("websock accepted with client id %H channel %d \n",
		   cxx::log_esc, ws->client_id.c_str(), ws->channel);
	if (ws->channel == CHANNEL_SIP || ws->channel == CHANNEL_RTP) {
		/* The user agent's clients must be authorised first; the
		 * token is passed on, never logged. */
		struct pl token = PL_INIT;
		struct sa peer;
		const struct http_hdr *origin = http_msg_xhdr(msg, "Origin");
		(void)websock_query_param(&msg->prm, "token", &token);
		if (tcp_conn_peer_get(ws->tc, &peer))
			sa_init(&peer, AF_UNSPEC);
		if (ua_handlers.openh &&
		    ua_handlers.openh(ws->client_id.c_str(), ws->channel,
				      origin ? &origin->val : nullptr, &peer,
				      &token, ua_arg))
			mem_deref(ws);
	}
	return 0;
}
