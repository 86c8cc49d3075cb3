/*
 * WebSocket client of the main loop. libre's own client leaves its HTTP
 * client to read the 101 answer, which drops whatever followed the answer
 * in the same read, and it buffers at most 128 KiB of a connection; here
 * the answer is parsed from the connection's own buffer, whose remainder
 * is the first frames, and a message may be as long as the owner allows.
 *
 * Frames from the server must not be masked (RFC 6455 section 5.1);
 * frames to it are. A frame's length is checked from its header, before
 * any of its payload is buffered.
 */
#include <re.h>
#include <openssl/evp.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>
#include "cxx/log_esc.h"
#include "websocket/ws_client.h"

#define DEBUG_MODULE "ws_client"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

enum {
	WS_HANDSHAKE_MS = 30000, /* connecting and the 101 answer */
	WS_ANSWER_MAX = 16384,	 /* bytes of the 101 answer's head */
	WS_CTRL_MAX = 125,	 /* payload of a control frame */
	RX_KEEP = 65536,	 /* receive buffer kept between messages */
};

enum ws_opcode {
	WS_CONT = 0x0,
	WS_TEXT = 0x1,
	WS_BIN = 0x2,
	WS_CLOSE = 0x8,
	WS_PING = 0x9,
	WS_PONG = 0xa,
};

enum ws_state { WS_RESOLVING, WS_CONNECTING, WS_OPEN, WS_CLOSED };

static const char ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct ws_client {
	enum ws_state state;
	struct dns_query *dq; /* owned, while resolving */
	struct tcp_conn *tc;  /* owned */
	struct tls_conn *sc;  /* owned, wss */
	struct tls *tls;      /* owned ref, wss */
	struct tmr tmr;	      /* the handshake's time limit */
	struct mbuf *rx;      /* owned: received, not yet taken */
	struct mbuf *msg;     /* owned: fragments of the message so far */
	bool msg_text;	      /* the fragmented message is text */
	size_t msg_max;	      /* longest message taken */
	uint16_t port;
	char *host;	 /* owned */
	char *authority; /* owned: the Host header */
	char *path;	 /* owned: path and query, "/" at least */
	char key[32];	 /* Sec-WebSocket-Key */
	char accept[32]; /* the Sec-WebSocket-Accept it asks for */
	ws_client_estab_h *estabh;
	ws_client_recv_h *recvh;
	ws_client_close_h *closeh;
	void *arg;
};

static int send_frame(struct ws_client *wc, enum ws_opcode op,
		      const uint8_t *p, size_t n);

/* ---- frames ---------------------------------------------------------- */

/*
 * Send mb's bytes from pos HDR_ROOM on as one masked frame: the header
 * goes into the room in front of them.
 */
enum { HDR_ROOM = 14 };

static int send_mbuf(struct ws_client *wc, enum ws_opcode op, struct mbuf *mb)
{
	const size_t len = mb->end - HDR_ROOM;
	uint8_t hdr[HDR_ROOM];
	size_t h = 0;
	hdr[h++] = static_cast<uint8_t>(0x80 | op);
	if (len <= 125) {
		hdr[h++] = static_cast<uint8_t>(0x80 | len);
	} else if (len <= 0xffff) {
		hdr[h++] = 0x80 | 126;
		hdr[h++] = static_cast<uint8_t>(len >> 8);
		hdr[h++] = static_cast<uint8_t>(len);
	} else {
		hdr[h++] = 0x80 | 127;
		for (int i = 7; i >= 0; --i)
			hdr[h++] = static_cast<uint8_t>(
				static_cast<uint64_t>(len) >> (8 * i));
	}
	uint8_t mkey[4];
	rand_bytes(mkey, sizeof(mkey));
	std::memcpy(hdr + h, mkey, sizeof(mkey));
	h += sizeof(mkey);
	uint8_t *p = mb->buf + HDR_ROOM;
	for (size_t i = 0; i < len; ++i)
		p[i] ^= mkey[i % 4];
	std::memcpy(mb->buf + HDR_ROOM - h, hdr, h);
	mb->pos = HDR_ROOM - h;
	return tcp_send(wc->tc, mb);
}

static int send_frame(struct ws_client *wc, enum ws_opcode op,
		      const uint8_t *p, size_t n)
{
	struct mbuf *mb = mbuf_alloc(HDR_ROOM + n);
	if (!mb)
		return ENOMEM;
	mb->pos = HDR_ROOM;
	int err = mbuf_write_mem(mb, p, n);
	if (!err)
		err = send_mbuf(wc, op, mb);
	mem_deref(mb);
	return err;
}

int ws_client_send(struct ws_client *wc, const char *fmt, ...)
{
	if (!wc || !fmt)
		return EINVAL;
	if (wc->state != WS_OPEN)
		return ENOTCONN;
	struct mbuf *mb = mbuf_alloc(2048);
	if (!mb)
		return ENOMEM;
	mb->pos = HDR_ROOM;
	mb->end = HDR_ROOM;
	va_list ap;
	va_start(ap, fmt);
	int err = mbuf_vprintf(mb, fmt, ap);
	va_end(ap);
	if (!err)
		err = send_mbuf(wc, WS_TEXT, mb);
	mem_deref(mb);
	return err;
}

static void send_close(struct ws_client *wc, uint16_t scode)
{
	const uint8_t code[2] = {static_cast<uint8_t>(scode >> 8),
				 static_cast<uint8_t>(scode)};
	(void)send_frame(wc, WS_CLOSE, code, sizeof(code));
}

/* ---- the end --------------------------------------------------------- */

/* The connection is over: tell the owner, which may release wc. */
static void finish(struct ws_client *wc, int err)
{
	if (wc->state == WS_CLOSED)
		return;
	wc->state = WS_CLOSED;
	tmr_cancel(&wc->tmr);
	wc->dq = static_cast<struct dns_query *>(mem_deref(wc->dq));
	wc->sc = static_cast<struct tls_conn *>(mem_deref(wc->sc));
	wc->tc = static_cast<struct tcp_conn *>(mem_deref(wc->tc));
	wc->closeh(err, wc->arg);
}

/* The server broke the protocol: a Close with scode, then the end. */
static void fail(struct ws_client *wc, int err, uint16_t scode)
{
	send_close(wc, scode);
	finish(wc, err);
}

static void destructor(void *arg) noexcept
{
	auto *wc = static_cast<struct ws_client *>(arg);
	if (wc->state == WS_OPEN)
		send_close(wc, 1000);
	tmr_cancel(&wc->tmr);
	mem_deref(wc->dq);
	mem_deref(wc->sc);
	mem_deref(wc->tc);
	mem_deref(wc->tls);
	mem_deref(wc->rx);
	mem_deref(wc->msg);
	mem_deref(wc->host);
	mem_deref(wc->authority);
	mem_deref(wc->path);
}

/* ---- receiving ------------------------------------------------------- */

/* Hand a whole message to the owner; false once wc must not be used. */
static bool deliver(struct ws_client *wc, bool text, const uint8_t *p,
		    size_t n)
{
	wc->recvh(text, p, n, wc->arg);
	/* Only the receive path's own reference left: the owner let go. */
	return wc->state == WS_OPEN && mem_nrefs(wc) > 1;
}

/*
 * Take the whole frames at the front of rx. Returns false once wc must not
 * be used (closed, or released by its owner).
 */
static bool take_frames(struct ws_client *wc)
{
	struct mbuf *rx = wc->rx;
	while (wc->state == WS_OPEN) {
		const uint8_t *p = mbuf_buf(rx);
		const size_t left = mbuf_get_left(rx);
		if (left < 2)
			break;
		const bool fin = p[0] & 0x80;
		const uint8_t op = p[0] & 0x0f;
		const bool masked = p[1] & 0x80;
		size_t need = 2;
		uint64_t len = p[1] & 0x7f;
		if (len == 126)
			need += 2;
		else if (len == 127)
			need += 8;
		if (left < need)
			break;
		if (len >= 126) {
			uint64_t l = 0;
			for (size_t i = 2; i < need; ++i)
				l = l << 8 | p[i];
			len = l;
		}
		const bool control = op & 0x08;
		if (control && (len > WS_CTRL_MAX || !fin)) {
			fail(wc, EPROTO, 1002);
			return false;
		}
		const size_t have = wc->msg ? wc->msg->end : 0;
		if (!control &&
		    (len > wc->msg_max || have + len > wc->msg_max)) {
			DEBUG_WARNING("%s: server message over %zu bytes "
				      "(frame of %llu)\n",
				      wc->host, wc->msg_max,
				      static_cast<unsigned long long>(len));
			fail(wc, EOVERFLOW, 1009);
			return false;
		}
		if ((p[0] & 0x70) || masked) {
			DEBUG_WARNING("%s: server frame %s\n", wc->host,
				      masked ? "masked" : "with RSV bits");
			fail(wc, EPROTO, 1002);
			return false;
		}
		if (left - need < len)
			break; /* the rest of its payload is still to come */
		const uint8_t *pl = p + need;
		const size_t n = static_cast<size_t>(len);
		rx->pos += need + n;

		switch (op) {
		case WS_TEXT:
		case WS_BIN:
			if (wc->msg) {
				fail(wc, EPROTO, 1002);
				return false;
			}
			if (fin) {
				if (!deliver(wc, op == WS_TEXT, pl, n))
					return false;
				break;
			}
			wc->msg = mbuf_alloc(n ? n : 1);
			if (!wc->msg || mbuf_write_mem(wc->msg, pl, n)) {
				fail(wc, ENOMEM, 1011);
				return false;
			}
			wc->msg_text = op == WS_TEXT;
			break;
		case WS_CONT: {
			if (!wc->msg) {
				fail(wc, EPROTO, 1002);
				return false;
			}
			if (mbuf_write_mem(wc->msg, pl, n)) {
				fail(wc, ENOMEM, 1011);
				return false;
			}
			if (!fin)
				break;
			struct mbuf *m = wc->msg;
			wc->msg = nullptr;
			bool go = deliver(wc, wc->msg_text, m->buf, m->end);
			mem_deref(m);
			if (!go)
				return false;
			break;
		}
		case WS_CLOSE:
			/* Echo its status code, as RFC 6455 section 5.5.1
			 * asks. */
			(void)send_frame(wc, WS_CLOSE, pl, n >= 2 ? 2 : 0);
			finish(wc, 0);
			return false;
		case WS_PING:
			(void)send_frame(wc, WS_PONG, pl, n);
			break;
		case WS_PONG:
			break;
		default:
			fail(wc, EPROTO, 1002);
			return false;
		}
	}
	return wc->state == WS_OPEN;
}

static void sha1_base64(char *out, size_t size, const char *a, const char *b)
{
	uint8_t md[EVP_MAX_MD_SIZE];
	unsigned int mdlen = 0;
	out[0] = '\0';
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	if (!ctx)
		return;
	if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
	    EVP_DigestUpdate(ctx, a, std::strlen(a)) == 1 &&
	    EVP_DigestUpdate(ctx, b, std::strlen(b)) == 1 &&
	    EVP_DigestFinal_ex(ctx, md, &mdlen) == 1) {
		size_t len = size - 1;
		if (!base64_encode(md, mdlen, out, &len))
			out[len] = '\0';
	}
	EVP_MD_CTX_free(ctx);
}

/*
 * The 101 answer, parsed from the connection's buffer: 1 taken (rx now at
 * the first frame), 0 incomplete, or a negative value when it refuses the
 * upgrade.
 */
static int take_answer(struct ws_client *wc)
{
	struct http_msg *msg = nullptr;
	const size_t pos = wc->rx->pos;
	int err = http_msg_decode(&msg, wc->rx, false);
	if (err == ENODATA) {
		wc->rx->pos = pos;
		return mbuf_get_left(wc->rx) > WS_ANSWER_MAX ? -1 : 0;
	}
	if (err)
		return -1;
	const struct http_hdr *acc =
		http_msg_hdr(msg, HTTP_HDR_SEC_WEBSOCKET_ACCEPT);
	bool ok =
		msg->scode == 101 &&
		http_msg_hdr_has_value(msg, HTTP_HDR_UPGRADE, "websocket") &&
		http_msg_hdr_has_value(msg, HTTP_HDR_CONNECTION, "Upgrade") &&
		acc && !pl_strcmp(&acc->val, wc->accept);
	if (!ok)
		DEBUG_WARNING("%s: no WebSocket upgrade (%u %H)\n", wc->host,
			      msg->scode, cxx::log_esc_pl, &msg->reason);
	mem_deref(msg);
	return ok ? 1 : -1;
}

/* Move what is left of rx to its front, so that it does not grow with
 * what was taken. */
static void rx_compact(struct mbuf *rx)
{
	const size_t left = mbuf_get_left(rx);
	if (!left) {
		mbuf_rewind(rx);
		if (rx->size > RX_KEEP)
			(void)mbuf_resize(rx, RX_KEEP);
		return;
	}
	if (rx->pos == 0)
		return;
	std::memmove(rx->buf, rx->buf + rx->pos, left);
	rx->pos = 0;
	rx->end = left;
	/* A long message is over: give back its room. */
	if (rx->size > RX_KEEP && left <= RX_KEEP / 2)
		(void)mbuf_resize(rx, RX_KEEP);
}

static void recv_handler(struct mbuf *mb, void *arg) noexcept
{
	auto *wc = static_cast<struct ws_client *>(arg);
	if (wc->state == WS_CLOSED)
		return;
	const size_t pos = wc->rx->pos;
	wc->rx->pos = wc->rx->end;
	if (mbuf_write_mem(wc->rx, mbuf_buf(mb), mbuf_get_left(mb))) {
		finish(wc, ENOMEM);
		return;
	}
	wc->rx->pos = pos;

	mem_ref(wc); /* the owner may let go of it in a handler */
	bool go = true;
	if (wc->state == WS_CONNECTING) {
		int r = take_answer(wc);
		if (r < 0) {
			go = false;
			finish(wc, EPROTO);
		} else if (r == 0) {
			go = false;
		} else {
			wc->state = WS_OPEN;
			tmr_cancel(&wc->tmr);
			wc->estabh(wc->arg);
			go = wc->state == WS_OPEN && mem_nrefs(wc) > 1;
		}
	}
	if (go && take_frames(wc))
		rx_compact(wc->rx);
	mem_deref(wc);
}

/* ---- connecting ------------------------------------------------------ */

static void estab_handler(void *arg) noexcept
{
	auto *wc = static_cast<struct ws_client *>(arg);
	struct mbuf *mb = mbuf_alloc(512);
	if (!mb) {
		finish(wc, ENOMEM);
		return;
	}
	int err = mbuf_printf(mb,
			      "GET %s HTTP/1.1\r\n"
			      "Host: %s\r\n"
			      "Upgrade: websocket\r\n"
			      "Connection: Upgrade\r\n"
			      "Sec-WebSocket-Key: %s\r\n"
			      "Sec-WebSocket-Version: 13\r\n"
			      "\r\n",
			      wc->path, wc->authority, wc->key);
	mb->pos = 0;
	if (!err)
		err = tcp_send(wc->tc, mb);
	mem_deref(mb);
	if (err)
		finish(wc, err);
}

static void close_handler(int err, void *arg) noexcept
{
	finish(static_cast<struct ws_client *>(arg), err);
}

static void timeout_handler(void *arg) noexcept
{
	auto *wc = static_cast<struct ws_client *>(arg);
	DEBUG_WARNING("%s: no WebSocket connection within %d s\n", wc->host,
		      WS_HANDSHAKE_MS / 1000);
	finish(wc, ETIMEDOUT);
}

static int tcp_start(struct ws_client *wc, const struct sa *addr)
{
	int err = tcp_connect(&wc->tc, addr, estab_handler, recv_handler,
			      close_handler, wc);
	if (err)
		return err;
	if (wc->tls) {
		err = tls_start_tcp(&wc->sc, wc->tls, wc->tc, 0);
		if (err)
			return err;
		(void)tls_set_servername(wc->sc, wc->host);
	}
	wc->state = WS_CONNECTING;
	return 0;
}

static bool rr_handler(struct dnsrr *rr, void *arg) noexcept
{
	auto *addr = static_cast<struct sa *>(arg);
	if (rr->type == DNS_TYPE_A)
		sa_set_in(addr, rr->rdata.a.addr, 0);
	else if (rr->type == DNS_TYPE_AAAA)
		sa_set_in6(addr, rr->rdata.aaaa.addr, 0);
	return sa_isset(addr, SA_ADDR);
}

static void query_handler(int err, const struct dnshdr *hdr, struct list *ansl,
			  struct list *authl, struct list *addl,
			  void *arg) noexcept
{
	(void)hdr;
	(void)authl;
	(void)addl;
	auto *wc = static_cast<struct ws_client *>(arg);
	wc->dq = static_cast<struct dns_query *>(mem_deref(wc->dq));
	struct sa addr;
	sa_init(&addr, AF_UNSPEC);
	(void)dns_rrlist_apply2(ansl, wc->host, DNS_TYPE_A, DNS_TYPE_AAAA,
				DNS_CLASS_IN, true, rr_handler, &addr);
	if (!sa_isset(&addr, SA_ADDR)) {
		DEBUG_WARNING("%s: host not found\n", wc->host);
		finish(wc, err ? err : EDESTADDRREQ);
		return;
	}
	sa_set_port(&addr, wc->port);
	err = tcp_start(wc, &addr);
	if (err)
		finish(wc, err);
}

/* Split "ws[s]://authority[/path]" into wc; false for another URL. */
static bool url_split(struct ws_client *wc, const char *url, bool *secure)
{
	std::string_view u(url);
	/* No spaces or control bytes: they would end the request line. */
	for (unsigned char ch : u)
		if (ch <= 0x20 || ch == 0x7f)
			return false;
	size_t skip;
	if (u.size() > 5 && !strncasecmp(url, "ws://", 5)) {
		*secure = false;
		skip = 5;
	} else if (u.size() > 6 && !strncasecmp(url, "wss://", 6)) {
		*secure = true;
		skip = 6;
	} else {
		return false;
	}
	u.remove_prefix(skip);
	size_t end = u.find_first_of("/?#");
	std::string_view auth = u.substr(0, end);
	std::string_view path = end == u.npos ? "" : u.substr(end);
	if (size_t h = path.find('#'); h != path.npos)
		path = path.substr(0, h);
	/* "ws://host" and "ws://host?query" ask for the root */
	const bool root = path.empty() || path[0] != '/';

	std::string_view host = auth, port;
	if (!auth.empty() && auth[0] == '[') {
		size_t close = auth.find(']');
		if (close == auth.npos)
			return false;
		host = auth.substr(1, close - 1);
		std::string_view rest = auth.substr(close + 1);
		if (!rest.empty()) {
			if (rest[0] != ':')
				return false;
			port = rest.substr(1);
		}
	} else if (size_t c = auth.rfind(':'); c != auth.npos) {
		host = auth.substr(0, c);
		port = auth.substr(c + 1);
	}
	if (host.empty() || host.find('@') != host.npos)
		return false;
	unsigned long p = *secure ? 443 : 80;
	if (!port.empty()) {
		p = 0;
		for (char ch : port) {
			if (ch < '0' || ch > '9' || p > 65535)
				return false;
			p = p * 10 + static_cast<unsigned long>(ch - '0');
		}
		if (p == 0 || p > 65535)
			return false;
	}
	wc->port = static_cast<uint16_t>(p);
	struct pl hp = {host.data(), host.size()};
	struct pl ap = {auth.data(), auth.size()};
	struct pl pp = {path.data(), path.size()};
	return !pl_strdup(&wc->host, &hp) && !pl_strdup(&wc->authority, &ap) &&
	       !re_sdprintf(&wc->path, "%s%r", root ? "/" : "", &pp);
}

int ws_client_connect(struct ws_client **wcp, struct dnsc *dnsc,
		      struct tls *tls, const char *url, size_t msg_max,
		      ws_client_estab_h *estabh, ws_client_recv_h *recvh,
		      ws_client_close_h *closeh, void *arg)
{
	if (!wcp || !url || !estabh || !recvh || !closeh)
		return EINVAL;
	auto *wc = static_cast<struct ws_client *>(
		mem_zalloc(sizeof(struct ws_client), destructor));
	if (!wc)
		return ENOMEM;
	tmr_init(&wc->tmr);
	wc->msg_max = msg_max;
	wc->estabh = estabh;
	wc->recvh = recvh;
	wc->closeh = closeh;
	wc->arg = arg;
	wc->state = WS_RESOLVING;

	bool secure = false;
	int err = 0;
	if (!url_split(wc, url, &secure)) {
		err = EINVAL;
		goto out;
	}
	if (secure) {
		if (!tls) {
			err = ENOTSUP;
			goto out;
		}
		wc->tls = static_cast<struct tls *>(mem_ref(tls));
	}
	wc->rx = mbuf_alloc(RX_KEEP);
	if (!wc->rx) {
		err = ENOMEM;
		goto out;
	}
	{
		uint8_t nonce[16];
		rand_bytes(nonce, sizeof(nonce));
		size_t len = sizeof(wc->key) - 1;
		err = base64_encode(nonce, sizeof(nonce), wc->key, &len);
		if (err)
			goto out;
		wc->key[len] = '\0';
		sha1_base64(wc->accept, sizeof(wc->accept), wc->key, ws_guid);
		if (!wc->accept[0]) {
			err = ENOMEM;
			goto out;
		}
	}
	{
		struct sa addr;
		if (!sa_set_str(&addr, wc->host, wc->port)) {
			err = tcp_start(wc, &addr);
		} else if (dnsc) {
			err = dnsc_query(&wc->dq, dnsc, wc->host, DNS_TYPE_A,
					 DNS_CLASS_IN, true, query_handler,
					 wc);
		} else {
			err = EINVAL;
		}
	}
	if (!err)
		tmr_start(&wc->tmr, WS_HANDSHAKE_MS, timeout_handler, wc);

out:
	if (err) {
		wc->state = WS_CLOSED;
		mem_deref(wc);
	} else {
		*wcp = wc;
	}
	return err;
}
