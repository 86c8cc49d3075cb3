/*
 * How the control API's replies go out, on the API thread: with a body of
 * any size, and the connection closed only once the reply has drained
 * (api_closer). Also the replies the API makes itself: refusals, a
 * command's status, the Prometheus exposition and the files of www/.
 */
#define DEBUG_MODULE "varnock"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "core/api_parse.h"
#include "core/core_internal.h"
#include "core/metrics.h"

/* How long a replied connection may stall before it is closed. */
static constexpr uint64_t API_LINGER_MS = 5000;

/*
 * A connection whose reply has been queued. libre's http_conn_close frees
 * the socket at once: what its send queue still held was lost (a large
 * answer lost its tail), and a request not read to its end made the kernel
 * reset the connection (a refused upload lost its 413). The closer takes
 * the TCP connection over from libre's server instead: once the queue has
 * drained it shuts down the sending side, and it reads and drops whatever
 * the peer still sends until the peer closes or the connection stalls.
 */
struct api_closer {
	struct le le; /* in closers */
	struct tmr tmr;
	struct tcp_conn *tc; /* owned */
	size_t txqsz;	     /* still queued at the last look */
	bool shut;
};

struct list closers; /* api_closer; one ref each; API thread */

static void closer_destructor(void *arg) noexcept
{
	auto *c = static_cast<struct api_closer *>(arg);
	list_unlink(&c->le);
	tmr_cancel(&c->tmr);
	mem_deref(c->tc);
}

static void closer_shut(struct api_closer *c)
{
	if (c->shut)
		return;
	c->shut = true;
	(void)shutdown(tcp_conn_fd(c->tc), SHUT_WR);
}

static void closer_send_handler(void *arg) noexcept
{
	auto *c = static_cast<struct api_closer *>(arg);
	(void)tcp_set_send(c->tc, nullptr);
	closer_shut(c);
}

static void closer_recv_handler(struct mbuf *mb, void *arg) noexcept
{
	(void)mb; /* the rest of a refused request, or a request too many */
	(void)arg;
}

static void closer_close_handler(int err, void *arg) noexcept
{
	(void)err;
	mem_deref(arg);
}

static void closer_timer(void *arg) noexcept
{
	auto *c = static_cast<struct api_closer *>(arg);
	size_t q = tcp_conn_txqsz(c->tc);
	if (q && q < c->txqsz) { /* the peer is still reading */
		c->txqsz = q;
		tmr_start(&c->tmr, API_LINGER_MS, closer_timer, c);
		return;
	}
	mem_deref(c);
}

/* Close conn once its reply has gone out; nothing more is read from it. */
void api_conn_finish(struct http_conn *conn)
{
	struct tcp_conn *tc = http_conn_tcp(conn);
	if (!tc)
		return;
	auto *c = static_cast<struct api_closer *>(
		mem_zalloc(sizeof(struct api_closer), closer_destructor));
	if (!c) {
		http_conn_close(conn);
		return;
	}
	c->tc = static_cast<struct tcp_conn *>(mem_ref(tc));
	list_append(&closers, &c->le, c);
	tcp_set_handlers(tc, nullptr, closer_recv_handler,
			 closer_close_handler, c);
	/* libre's connection lets go of the socket (and, inside the request
	 * handler, is freed without reading a further request). */
	http_conn_close(conn);
	c->txqsz = tcp_conn_txqsz(tc);
	if (!c->txqsz || tcp_set_send(tc, closer_send_handler))
		closer_shut(c);
	tmr_start(&c->tmr, API_LINGER_MS, closer_timer, c);
}

/*
 * Reply with a body of any size: libre's send queue takes 512 KiB by
 * default and refuses the rest of a larger answer.
 */
int api_reply(struct http_conn *conn, uint16_t scode, const char *reason,
	      const char *ctype, const char *body, size_t len)
{
	struct tcp_conn *tc = http_conn_tcp(conn);
	if (!tc)
		return ENOTCONN;
	tcp_conn_txqsz_set(tc, std::max<size_t>(len + 4096, 524288));
	return http_reply(conn, scode, reason,
			  "Content-Type: %s\r\n"
			  "Content-Length: %zu\r\n"
			  "Connection: close\r\n"
			  "\r\n"
			  "%b",
			  ctype, len, body ? body : "", len);
}

static const char *http_reason(uint16_t scode)
{
	switch (scode) {
	case 400:
		return "Bad Request";
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	case 411:
		return "Length Required";
	case 413:
		return "Payload Too Large";
	case 414:
		return "URI Too Long";
	default:
		return "Internal Server Error";
	}
}

/* Refuse a request with an HTTP error and close its connection. */
void api_refuse(struct http_conn *conn, uint16_t scode)
{
	char text[64];
	(void)re_snprintf(text, sizeof(text), "%u %s\n", scode,
			  http_reason(scode));
	(void)api_reply(conn, scode, http_reason(scode), "text/plain", text,
			std::strlen(text));
	api_conn_finish(conn);
}

void api_status_reply(struct http_conn *conn, int status)
{
	char text[32];
	(void)re_snprintf(text, sizeof(text), "{\"status\":%d}", status);
	(void)api_reply(conn, 200, "OK", "application/json", text,
			std::strlen(text));
	api_conn_finish(conn);
}

/* The Prometheus exposition, built here on the API thread. */
void api_metrics_reply(struct http_conn *conn)
{
	struct mbuf *mb = mbuf_alloc(8192);
	if (!mb || metrics_print(mb)) {
		mem_deref(mb);
		api_refuse(conn, 500);
		return;
	}
	(void)api_reply(conn, 200, "OK", "text/plain; version=0.0.4",
			reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);
	api_conn_finish(conn);
}

/*
 * A GET of a path that names a regular file in www/ gets that file (a page
 * such as the softphone); true when answered. Any other path is a
 * script's, as without the folder.
 */
bool http_static_reply(struct http_conn *conn, const std::string &path)
{
	std::string body;
	int err = api_static_read(body, "www", path);
	if (err == ENOENT)
		return false;
	if (err) {
		DEBUG_WARNING("static file www%s not served: %m\n",
			      path.c_str(), err);
		api_refuse(conn, 500);
		return true;
	}
	DEBUG_INFO("static file www%s (%zu bytes) to %J\n", path.c_str(),
		   body.size(), http_conn_peer(conn));
	(void)api_reply(conn, 200, "OK", api_content_type(path), body.data(),
			body.size());
	api_conn_finish(conn);
	return true;
}
