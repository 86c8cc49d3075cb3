/*
 * The program's own versions of a few libre functions. libre calls its
 * exported functions through the PLT, so a definition that the program
 * exports takes the place of the library's for libre, librem and the
 * program alike (src/CMakeLists.txt lists the exported names). Linked into
 * the program only: unit tests run on libre's originals.
 *
 * - tmr_jiffies on the monotonic clock: libre takes it from the wall clock,
 *   and a clock step by NTP or an operator would fire every timer at once,
 *   or stall them all for the length of a backward step.
 * - Timers in a heap per loop instead of libre's sorted list: starting a
 *   timer walked the list from its end past every later timer, and a busy
 *   switch keeps tens of thousands of them (a transaction keeps one for
 *   32 s after its answer, every call several), so each short timer cost a
 *   walk of them all.
 * - SIP message decoding with two repairs around libre's
 *   (sip_msg_decode_framed, call_parse.h): a request whose top Via has no
 *   branch (RFC 2543 clients) gets one instead of being dropped, and a
 *   Content-Length that is no length (a sign, hex, more than 32 bits), or
 *   two that differ, does not frame a stream, where the announced body
 *   would be a request of its own: the message is marked for a 400,
 *   takes the rest of the buffer as its body, and its connection is
 *   closed by the first listener.
 * - Random numbers from a small per-thread buffer of kernel randomness:
 *   libre asks OpenSSL for four bytes at a time (tags, branches, SSRCs),
 *   and each request cost more than the SIP parsing around it.
 * - HTTP request decoding marks a request whose body the control API will
 *   refuse as having none: libre's server waits for the whole body and,
 *   past 512 KiB of buffer, drops the connection without a word. Cut
 *   short here, as soon as the headers are in, the request reaches the
 *   control API, which answers 413 (or 400, 411) and reads the rest of
 *   the upload away itself. Responses (libre's HTTP client) are untouched.
 * - sip_dialog_route consults call_conn first: libre sends a dialog's
 *   requests to its remote target (or first Route), and has no way to
 *   keep them on the TCP or TLS connection the peer opened. Every
 *   in-dialog request (sip_drequestf: ACK, BYE, re-INVITE, INFO, and
 *   their resends after a challenge) asks this function for its next
 *   hop, so answering here changes where requests go and nothing else:
 *   the Request-URI stays the remote target, and the session, its
 *   dialog and the headers peers see are libre's own. It serves every
 *   SIP stack of the process; only the call stack's thread consults
 *   call_conn, whose table is that thread's alone.
 * - sip_request gives the INVITEs of a leg placed for another call that
 *   call's Max-Forwards less one (call_maxfwd_apply): libre writes 70
 *   into every request, and a dial that reaches the switch again would
 *   go round without end. It also lets call_tls name the TLS connection
 *   a request for a trunk opens (tcp_connect and tls_start_tcp tell it
 *   which one that is), so that the trunk's certificate is verified for
 *   the trunk's host: libre's transport opens connections on its own and
 *   takes no name for them.
 * - tmr_poll, which ends each pass of a loop, also writes the log lines
 *   the pass left in log.cpp's buffer.
 * - re_regex, libre's pattern matcher for everything it parses, reads its
 *   expression once per call instead of once per start position
 *   (libre_regex.h).
 *
 * The timers, dialog routes and both decoders know libre 1.1.0's records
 * and behaviour. On another libre build (libre_check.h) each passes its
 * arguments on to libre's own definition instead, and the program does
 * not start if one is missing.
 */
#define DEBUG_MODULE "tmr"
#define DEBUG_LEVEL 5
#include <re.h>
#include <re_dbg.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sys/random.h>

#include <dlfcn.h>

#include "core/api_parse.h"
#include "sip/call_conn.h"
#include "sip/call_maxfwd.h"
#include "sip/call_parse.h"
#include "sip/call_sip.h"
#include "sip/call_tls.h"
#include "sip/libre_check.h"
#include "sip/libre_hooks.h"
#include "sip/libre_regex.h"
#include "cxx/timer_heap.h"
#include "core/log.h"

extern "C" struct list *tmrl_get(void);

/* ---- libre's own, where the library is not the verified one ----------- */

namespace
{

/* libre's definition of name, behind the program's. */
template <typename F>
F *libre_own(const char *name)
{
	return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}

/* Where libre is not the one the replacements below were checked with
 * (libre_check.h), each of them passes its arguments on untouched to
 * libre's own: by the record layouts it knows, the program would corrupt
 * timers or routing. */
#define LIBRE_OWN_DEF(fn)                                                     \
	decltype(fn) *own_##fn()                                              \
	{                                                                     \
		static decltype(fn) *const f = libre_own<decltype(fn)>(#fn);  \
		return f;                                                     \
	}

} /* namespace */

extern "C" void tmr_init(struct tmr *tmr);
extern "C" void tmr_start(struct tmr *tmr, uint64_t delay, tmr_h *th,
			  void *arg);
extern "C" void tmr_cancel(struct tmr *tmr);
extern "C" void tmr_poll(struct list *tmrl);
extern "C" uint64_t tmr_next_timeout(struct list *tmrl);
extern "C" uint64_t tmr_get_expire(const struct tmr *tmr);
extern "C" int tmr_status(struct re_printf *pf, void *unused);
extern "C" void tmr_debug(void);
extern "C" int sip_msg_decode(struct sip_msg **msgp, struct mbuf *mb);
extern "C" int http_msg_decode(struct http_msg **msgp, struct mbuf *mb,
			       bool req);

namespace
{
LIBRE_OWN_DEF(tmr_init)
LIBRE_OWN_DEF(tmr_start)
LIBRE_OWN_DEF(tmr_cancel)
LIBRE_OWN_DEF(tmr_poll)
LIBRE_OWN_DEF(tmr_next_timeout)
LIBRE_OWN_DEF(tmr_get_expire)
LIBRE_OWN_DEF(tmr_status)
LIBRE_OWN_DEF(tmr_debug)
} /* namespace */

bool libre_hooks_start(void)
{
	libre_check_report();
	if (libre_verified())
		return true;
	const struct {
		const char *name;
		const void *fn;
	} own[] = {
		{"tmr_init", reinterpret_cast<const void *>(own_tmr_init())},
		{"tmr_start", reinterpret_cast<const void *>(own_tmr_start())},
		{"tmr_cancel",
		 reinterpret_cast<const void *>(own_tmr_cancel())},
		{"tmr_poll", reinterpret_cast<const void *>(own_tmr_poll())},
		{"tmr_next_timeout",
		 reinterpret_cast<const void *>(own_tmr_next_timeout())},
		{"tmr_get_expire",
		 reinterpret_cast<const void *>(own_tmr_get_expire())},
		{"tmr_status",
		 reinterpret_cast<const void *>(own_tmr_status())},
		{"tmr_debug", reinterpret_cast<const void *>(own_tmr_debug())},
		{"sip_msg_decode", dlsym(RTLD_NEXT, "sip_msg_decode")},
		{"http_msg_decode", dlsym(RTLD_NEXT, "http_msg_decode")},
		{"sip_dialog_route", dlsym(RTLD_NEXT, "sip_dialog_route")},
		{"tcp_connect", dlsym(RTLD_NEXT, "tcp_connect")},
		{"tls_start_tcp", dlsym(RTLD_NEXT, "tls_start_tcp")},
	};
	for (const auto &o : own) {
		if (!o.fn) {
			DEBUG_WARNING(
				"libre has no %s of its own to fall back "
				"on: not starting\n",
				o.name);
			return false;
		}
	}
	return true;
}

extern "C" uint64_t tmr_jiffies(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000 +
	       static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

/* ---- timers ------------------------------------------------------------ */

/*
 * Each loop's timer list (libre's `tmrl`) is only ever handed to these
 * functions, so its head field carries the loop's heap instead of a list.
 * The heap is made with the first timer and let go with the last, so that
 * a loop that ends with no timers leaves nothing behind.
 */
static cxx::timer_heap *heap_of(struct list *tmrl)
{
	return reinterpret_cast<cxx::timer_heap *>(tmrl->head);
}

static void heap_drop_if_empty(struct list *tmrl)
{
	cxx::timer_heap *h = heap_of(tmrl);
	if (h && h->empty()) {
		delete h;
		tmrl->head = nullptr;
	}
}

static void tmr_unlink(struct tmr *tmr)
{
	struct list *tmrl = tmr->le.list;
	if (!tmrl || !heap_of(tmrl))
		return;
	heap_of(tmrl)->remove(tmr);
	tmr->le.list = nullptr;
	heap_drop_if_empty(tmrl);
}

extern "C" void tmr_init(struct tmr *tmr)
{
	if (!libre_verified()) {
		if (auto *own = own_tmr_init())
			own(tmr);
		return;
	}
	if (tmr)
		std::memset(tmr, 0, sizeof(*tmr));
}

extern "C" void tmr_start(struct tmr *tmr, uint64_t delay, tmr_h *th,
			  void *arg)
{
	if (!libre_verified()) {
		if (auto *own = own_tmr_start())
			own(tmr, delay, th, arg);
		return;
	}
	if (!tmr)
		return;
	if (tmr->th)
		tmr_unlink(tmr);
	tmr->th = th;
	tmr->arg = arg;
	if (!th)
		return;

	struct list *tmrl = tmrl_get();
	tmr->jfs = delay + tmr_jiffies();
	cxx::timer_heap *h = heap_of(tmrl);
	/* Out of memory here has no way back to the caller, whose timer
	 * would silently never fire: end the process instead. */
	if (!h) {
		h = new cxx::timer_heap;
		tmrl->head = reinterpret_cast<struct le *>(h);
	}
	h->push(tmr, tmr->jfs);
	tmr->le.list = tmrl;
}

extern "C" void tmr_cancel(struct tmr *tmr)
{
	if (!libre_verified()) {
		if (auto *own = own_tmr_cancel())
			own(tmr);
		return;
	}
	tmr_start(tmr, 0, nullptr, nullptr);
}

/* libre's loop calls this at the end of every pass. */
extern "C" void tmr_poll(struct list *tmrl)
{
	if (!libre_verified()) {
		if (auto *own = own_tmr_poll())
			own(tmrl);
		log_pass_end();
		return;
	}
	const uint64_t jfs = tmr_jiffies();
	for (;;) {
		cxx::timer_heap *h = heap_of(tmrl);
		struct tmr *tmr = h ? h->top() : nullptr;
		if (!tmr || tmr->jfs > jfs)
			break;
		tmr_h *th = tmr->th;
		void *th_arg = tmr->arg;
		tmr->th = nullptr;
		h->remove(tmr);
		tmr->le.list = nullptr;
		heap_drop_if_empty(tmrl);
		if (th)
			th(th_arg);
	}
	log_pass_end();
}

extern "C" uint64_t tmr_next_timeout(struct list *tmrl)
{
	if (!libre_verified()) {
		auto *own = own_tmr_next_timeout();
		return own ? own(tmrl) : 0;
	}
	cxx::timer_heap *h = heap_of(tmrl);
	if (!h || h->empty())
		return 0;
	const uint64_t jif = tmr_jiffies();
	const uint64_t first = h->top_due();
	return first <= jif ? 1 : first - jif;
}

extern "C" uint64_t tmr_get_expire(const struct tmr *tmr)
{
	if (!libre_verified()) {
		auto *own = own_tmr_get_expire();
		return own ? own(tmr) : 0;
	}
	if (!tmr || !tmr->th)
		return 0;
	const uint64_t jfs = tmr_jiffies();
	return tmr->jfs > jfs ? tmr->jfs - jfs : 0;
}

extern "C" int tmr_status(struct re_printf *pf, void *unused)
{
	if (!libre_verified()) {
		auto *own = own_tmr_status();
		return own ? own(pf, unused) : 0;
	}
	(void)unused;
	cxx::timer_heap *h = heap_of(tmrl_get());
	const size_t n = h ? h->size() : 0;
	if (!n)
		return 0;
	return re_hprintf(pf, "Timers (%zu)\n", n);
}

extern "C" void tmr_debug(void)
{
	if (!libre_verified()) {
		if (auto *own = own_tmr_debug())
			own();
		return;
	}
	(void)re_fprintf(stderr, "%H", tmr_status, nullptr);
}

/* ---- random numbers ---------------------------------------------------- */

namespace
{

struct rand_buffer {
	uint8_t buf[512];
	size_t pos = sizeof(buf); /* empty */
};

thread_local rand_buffer rnd;

/* A forked child must not hand out what its parent had in hand. */
pthread_once_t rand_once = PTHREAD_ONCE_INIT;

void rand_child_reset() noexcept
{
	rnd.pos = sizeof(rnd.buf);
}

void rand_fill(uint8_t *p, size_t size)
{
	while (size) {
		ssize_t n = getrandom(p, size, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			DEBUG_WARNING("getrandom failed: %m\n", errno);
			return;
		}
		p += n;
		size -= static_cast<size_t>(n);
	}
}

} /* namespace */

extern "C" void rand_bytes(uint8_t *p, size_t size)
{
	if (!p)
		return;
	(void)pthread_once(&rand_once, [] {
		(void)pthread_atfork(nullptr, nullptr, rand_child_reset);
	});
	if (size > sizeof(rnd.buf) / 4) {
		rand_fill(p, size);
		return;
	}
	if (sizeof(rnd.buf) - rnd.pos < size) {
		rand_fill(rnd.buf, sizeof(rnd.buf));
		rnd.pos = 0;
	}
	std::memcpy(p, rnd.buf + rnd.pos, size);
	/* Handed-out bytes are not kept. */
	std::memset(rnd.buf + rnd.pos, 0, size);
	rnd.pos += size;
}

extern "C" uint32_t rand_u32(void)
{
	uint32_t v = 0;
	rand_bytes(reinterpret_cast<uint8_t *>(&v), sizeof(v));
	return v;
}

/* ---- pattern matching -------------------------------------------------- */

extern "C" int re_regex(const char *ptr, size_t len, const char *expr, ...)
{
	va_list ap;
	va_start(ap, expr);
	int err = regex_vmatch(ptr, len, expr, ap);
	va_end(ap);
	return err;
}

/* ---- SIP message decoding ---------------------------------------------- */

extern "C" int sip_msg_decode(struct sip_msg **msgp, struct mbuf *mb)
{
	static sip_decode_fn *const real = reinterpret_cast<sip_decode_fn *>(
		dlsym(RTLD_NEXT, "sip_msg_decode"));
	if (!real)
		return ENOSYS;
	if (!libre_verified())
		return real(msgp, mb);
	bool bad_clen = false;
	int err = sip_msg_decode_framed(real, msgp, mb, &bad_clen);
	if (!err && bad_clen)
		sip_msg_mark_bad_clen(*msgp);
	return err;
}

/* ---- SIP requests ------------------------------------------------------ */

extern "C" int sip_request(struct sip_request **reqp, struct sip *sip,
			   bool stateful, const char *met, int metl,
			   const char *uri, int uril, const struct uri *route,
			   struct mbuf *mb, size_t sortkey, sip_send_h *sendh,
			   sip_resp_h *resph, void *arg)
{
	using request_fn =
		int(struct sip_request **, struct sip *, bool, const char *,
		    int, const char *, int, const struct uri *, struct mbuf *,
		    size_t, sip_send_h *, sip_resp_h *, void *);
	static request_fn *const real = reinterpret_cast<request_fn *>(
		dlsym(RTLD_NEXT, "sip_request"));
	if (!real)
		return ENOSYS;
	if (!libre_verified())
		return real(reqp, sip, stateful, met, metl, uri, uril, route,
			    mb, sortkey, sendh, resph, arg);
	struct mbuf *own = call_maxfwd_apply(met, metl, mb, arg);
	struct mbuf *body = own ? own : mb;
	struct mbuf *named = nullptr;
	int err = call_tls_request_wrap(route, body, &sendh, &resph, &arg,
					&named);
	if (!err)
		err = real(reqp, sip, stateful, met, metl, uri, uril, route,
			   named ? named : body, sortkey, sendh, resph, arg);
	mem_deref(named);
	mem_deref(own);
	return err;
}

/* ---- TLS connections ---------------------------------------------------- */

extern "C" int tcp_connect(struct tcp_conn **tcp, const struct sa *peer,
			   tcp_estab_h *eh, tcp_recv_h *rh, tcp_close_h *ch,
			   void *arg)
{
	using connect_fn = int(struct tcp_conn **, const struct sa *,
			       tcp_estab_h *, tcp_recv_h *, tcp_close_h *,
			       void *);
	static connect_fn *const real = reinterpret_cast<connect_fn *>(
		dlsym(RTLD_NEXT, "tcp_connect"));
	if (!real)
		return ENOSYS;
	int err = real(tcp, peer, eh, rh, ch, arg);
	if (!err && libre_verified())
		call_tls_conn_opened(*tcp, peer);
	return err;
}

extern "C" int tls_start_tcp(struct tls_conn **ptc, struct tls *tls,
			     struct tcp_conn *tcp, int layer)
{
	using start_fn =
		int(struct tls_conn **, struct tls *, struct tcp_conn *, int);
	static start_fn *const real = reinterpret_cast<start_fn *>(
		dlsym(RTLD_NEXT, "tls_start_tcp"));
	if (!real)
		return ENOSYS;
	int err = real(ptc, tls, tcp, layer);
	if (!err && libre_verified())
		call_tls_conn_started(*ptc, tls, tcp);
	return err;
}

/* ---- HTTP requests ------------------------------------------------------ */

extern "C" int http_msg_decode(struct http_msg **msgp, struct mbuf *mb,
			       bool req)
{
	using decode_fn = int (*)(struct http_msg **, struct mbuf *, bool);
	static const decode_fn real = reinterpret_cast<decode_fn>(
		dlsym(RTLD_NEXT, "http_msg_decode"));
	if (!real)
		return ENOSYS;
	if (!libre_verified())
		return real(msgp, mb, req);
	int err = real(msgp, mb, req);
	if (err || !req || !api_body_check(*msgp))
		return err;
	/* The control API refuses this body: it must not be waited for, and
	 * what of it has come already is not a request of its own. */
	(*msgp)->clen = 0;
	mb->end = mb->pos;
	return 0;
}

/* ---- dialog routes ----------------------------------------------------- */

using dialog_route_fn = const struct uri *(const struct sip_dialog *);

extern "C" const struct uri *sip_dialog_route(const struct sip_dialog *dlg)
{
	/* libre's own, for every dialog without a connection of its own. */
	static dialog_route_fn *const libre_route =
		reinterpret_cast<dialog_route_fn *>(
			dlsym(RTLD_NEXT, "sip_dialog_route"));
	/* The table is the call stack's thread's: another thread's stack
	 * (the WebSocket user agent's) has libre's routes only. */
	const struct uri *route = libre_verified() && call_conn_owner()
					  ? call_conn_route(dlg)
					  : nullptr;
	if (route)
		return route;
	return libre_route ? libre_route(dlg) : nullptr;
}
