/*
 * The first and last listeners of the SIP stack (see call_sip.h). The
 * stack's transaction layer comes before both, so retransmissions of a
 * request that already has a server transaction never get here.
 */
#include <re.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>
#include "sip/call_sip.h"
#include "sip/libre_check.h"
#include "sip/libre_private.h"
#include "script/luacall.h"
#include "cxx/log_esc.h"
#include "cxx/log_limit.h"
#include "cxx/mmsg.h"

#define DEBUG_MODULE "sip"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	/* How often held-back counts are looked at: a count is told within
	 * a second of the end of its window (10 s, see cxx::log_limit). */
	FLUSH_MS = 1000,
};

static constexpr int SIP_UDP_RCVBUF = 4 << 20;

static struct sip *stack; /* no ref */
static struct sip_lsnr *first_req;
static struct sip_lsnr *last_req;
static struct sip_lsnr *last_resp;
static struct tmr flush_tmr;
static thread_local const struct sip_msg *bad_clen;
/* The datagram being delivered, when the kernel cut it to the buffer. */
static const struct mbuf *cut_mb;
/* The dialogs' owner's check of in-dialog requests, or NULL. */
static sip_req_check_h *dialog_check;

/* One kind of repeated line each. */
static cxx::log_limit lim_bad;	 /* refused before any listener */
static cxx::log_limit lim_req;	 /* requests nobody serves */
static cxx::log_limit lim_resp; /* responses of no transaction */
static cxx::log_limit lim_big;	 /* datagrams over the buffer */

void sip_msg_mark_bad_clen(const struct sip_msg *msg)
{
	bad_clen = msg;
}

static bool is_method(const struct sip_msg *msg, const char *m)
{
	return !pl_strcmp(&msg->met, m);
}

/* Monotonic milliseconds, the clock of the log windows: a wall clock set
 * back would hold their lines back. */
static uint64_t clock_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000 +
	       static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

/* Log the line unless too many of its kind came lately. */
#define LIMITED_WARNING(lim, fmt, ...)                                        \
	do {                                                                  \
		unsigned held_;                                               \
		if ((lim).pass(clock_ms(), &held_)) {                         \
			if (held_)                                            \
				DEBUG_WARNING("(%u lines like the next one "  \
					      "were not logged)\n",           \
					      held_);                         \
			DEBUG_WARNING(fmt, __VA_ARGS__);                      \
		}                                                             \
	} while (0)

/* End a stream connection whose framing can no longer be trusted: what
 * follows on it could be read as requests of their own. */
static void conn_shutdown(const struct sip_msg *msg)
{
	struct tcp_conn *tc = sip_msg_tcpconn(msg);
	int fd = tc ? tcp_conn_fd(tc) : -1;
	if (fd >= 0)
		(void)shutdown(fd, SHUT_RDWR);
}

static bool require_handler(const struct sip_hdr *hdr, const struct sip_msg *msg,
			    void *arg)
{
	(void)msg;
	auto *tags = static_cast<std::string *>(arg);
	try {
		if (!tags->empty())
			*tags += ", ";
		tags->append(hdr->val.p, hdr->val.l);
	} catch (...) {
	}
	return false;
}

/*
 * The stack's UDP sockets, taken over from libre's reader on their first
 * request: a burst of requests (every phone registering again after an
 * outage, a trunk's flood of calls) has to wait in the kernel, not be
 * dropped and come back as retransmissions, so each gets a receive buffer
 * of SIP_UDP_RCVBUF bytes (the kernel caps it at net.core.rmem_max); and
 * libre reads one datagram per readiness event, which made every message
 * of a busy socket cost a whole pass of the main loop (the poll, the
 * timers, a write of the log). Here one recvmmsg takes whatever is
 * waiting, up to SIP_READ_BATCH datagrams, and each goes through the
 * socket's helpers and receive handler as libre's reader would send it.
 * A socket whose private record does not match what libre's interface
 * says of it (see libre_private.h), or any socket of a libre other than
 * the verified one (libre_check.h), is left to libre's reader. The stack's
 * transports live until the stack is freed after the loop has ended, so a
 * handler never frees the socket of the batch it is part of.
 */
enum { SIP_READ_BATCH = 16 };

static std::vector<const void *> seen; /* sockets looked at; main thread */
static struct mbuf *rx_mb[SIP_READ_BATCH]; /* owned, ready for a read */
static struct mmsghdr rx_msgs[SIP_READ_BATCH];
static struct iovec rx_iov[SIP_READ_BATCH];
static struct sa rx_src[SIP_READ_BATCH];

static void sip_udp_deliver(const struct udp_sock_rec *rec, struct sa *src,
			    struct mbuf *mb)
{
	for (struct le *le = rec->helpers.head; le;) {
		auto *uh = static_cast<struct udp_helper_rec *>(le->data);
		le = le->next;
		if (uh->recvh(src, mb, uh->arg))
			return;
	}
	rec->rh(src, mb, rec->arg);
}

static void sip_udp_read(int flags, void *arg) noexcept
{
	(void)flags;
	auto *rec = static_cast<struct udp_sock_rec *>(arg);
	unsigned want = 0;
	for (; want < SIP_READ_BATCH; ++want) {
		struct mbuf *mb = rx_mb[want];
		if (!mb && !(mb = rx_mb[want] = mbuf_alloc(rec->rxsz)))
			break;
		cxx::mmsg_prepare(rx_msgs[want], rx_iov[want], rx_src[want],
				  mb);
	}
	if (!want)
		return;
	/* MSG_TRUNC: a datagram longer than its buffer tells its length. */
	int n = recvmmsg(rec->fd, rx_msgs, want, MSG_DONTWAIT | MSG_TRUNC,
			 nullptr);
	if (n < 0) {
		int err = errno;
		if (err != EAGAIN && err != EWOULDBLOCK && rec->eh)
			rec->eh(err, rec->arg);
		return;
	}
	if (n > 1)
		luacall_defer(true);
	for (int i = 0; i < n; ++i) {
		struct mbuf *mb = rx_mb[i];
		rx_mb[i] = nullptr;
		const size_t len = rx_msgs[i].msg_len;
		const bool cut = len > mb->size;
		mb->pos = 0;
		mb->end = cut ? mb->size : len;
		(void)mbuf_resize(mb, mb->end); /* a kept message keeps less */
		rx_src[i].len = rx_msgs[i].msg_hdr.msg_namelen;
		/* What fits is still read: a request whose header came whole
		 * is answered 513 by the first listener. */
		if (cut) {
			LIMITED_WARNING(lim_big,
					"sip: datagram of %zu bytes from %J "
					"over the limit of %zu bytes\n",
					len, &rx_src[i], mb->end);
			cut_mb = mb;
		}
		sip_udp_deliver(rec, &rx_src[i], mb);
		cut_mb = nullptr;
		mem_deref(mb);
	}
	if (n > 1)
		luacall_defer(false);
}

/* libre's reader, which reads each socket's first datagram, takes at most
 * this much of one (UDP_RXSZ_DEFAULT) and drops the rest unseen. */
enum { LIBRE_UDP_RXSZ = 8192 };

/* True when the message is the first of its UDP socket: libre's reader,
 * not ours, read it. Taking the socket over is sip_udp_take's. */
static bool sip_udp_fresh(const struct sip_msg *msg)
{
	if (msg->tp != SIP_TRANSP_UDP || !msg->sock)
		return false;
	for (const void *s : seen)
		if (s == msg->sock)
			return false;
	return true;
}

static void sip_udp_take(const struct sip_msg *msg)
{
	if (!sip_udp_fresh(msg))
		return;
	try {
		seen.push_back(msg->sock);
	} catch (const std::bad_alloc &) {
		return;
	}
	auto *us = static_cast<struct udp_sock *>(msg->sock);
	int fd = udp_sock_fd(us, AF_INET);
	int size = SIP_UDP_RCVBUF;
	if (fd < 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)))
		DEBUG_WARNING("sip: cannot widen the receive buffer (%m)\n",
			      errno);
	auto *rec = reinterpret_cast<struct udp_sock_rec *>(us);
	if (fd < 0 || !libre_udp_helpers_ok(us) || rec->fd != fd || rec->fd6 != -1 || rec->conn ||
	    !rec->rh || rec->rx_presz != 0 || rec->rxsz < 1500 ||
	    rec->rxsz > 65536 || udp_sock_fd(us, AF_INET6) != fd) {
		DEBUG_NOTICE("sip: UDP %J read one datagram at a time\n",
			     &msg->dst);
		return;
	}
	for (struct le *le = rec->helpers.head; le; le = le->next) {
		auto *uh = static_cast<struct udp_helper_rec *>(le->data);
		if (!uh || uh->le.data != uh || !uh->recvh) {
			DEBUG_NOTICE("sip: UDP %J read one datagram at a "
				     "time\n",
				     &msg->dst);
			return;
		}
	}
	/* Takes the descriptor's slot over; libre's socket still closes it
	 * (and so ends this reader) when it goes. */
	if (fd_listen(fd, FD_READ, sip_udp_read, rec))
		DEBUG_WARNING("sip: UDP %J cannot be read in batches\n",
			      &msg->dst);
}

static bool checks_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)arg;
	/* A first datagram that fills libre's buffer was most likely cut. */
	const bool cut = (cut_mb && msg->mb == cut_mb) ||
			 (sip_udp_fresh(msg) && msg->mb->end >= LIBRE_UDP_RXSZ);
	sip_udp_take(msg);
	if (bad_clen == msg) {
		bad_clen = nullptr;
		LIMITED_WARNING(lim_bad, "bad Content-Length from %J %s\n",
				&msg->src, sip_transp_name(msg->tp));
		if (pl_isset(&msg->via.sentby))
			(void)sip_reply(stack, msg, 400, "Bad Content-Length");
		conn_shutdown(msg);
		return true;
	}
	if (cut) {
		/* RFC 3261, 18.1.1 and 21.5.14: such a request belongs on a
		 * stream transport. */
		if (pl_isset(&msg->via.sentby) && !is_method(msg, "ACK"))
			(void)sip_reply(stack, msg, 513, "Message Too Large");
		return true;
	}
	if (!pl_isset(&msg->via.sentby)) {
		/* Nowhere to send an answer to. */
		LIMITED_WARNING(lim_bad, "request without Via from %J\n",
				&msg->src);
		return true;
	}
	if (dialog_check && dialog_check(msg))
		return true;
	if (is_method(msg, "ACK"))
		return false;
	if (!pl_isset(&msg->callid) || !pl_isset(&msg->from.val) ||
	    !pl_isset(&msg->to.val) || !pl_isset(&msg->cseq.met) ||
	    pl_cmp(&msg->cseq.met, &msg->met)) {
		LIMITED_WARNING(lim_bad,
				"request from %J without a From, To, "
				"Call-ID or CSeq of its method\n",
				&msg->src);
		(void)sip_reply(stack, msg, 400, "Missing or Bad Header");
		return true;
	}
	if (pl_strcasecmp(&msg->uri.scheme, "sip") &&
	    pl_strcasecmp(&msg->uri.scheme, "sips")) {
		LIMITED_WARNING(lim_bad, "request from %J for scheme \"%H\"\n",
				&msg->src, cxx::log_esc_pl, &msg->uri.scheme);
		(void)sip_reply(stack, msg, 416, "Unsupported URI Scheme");
		return true;
	}
	/* No extension is required of us that we could honour (RFC 3261,
	 * 8.2.2.3); a CANCEL's Require is its INVITE's business. */
	if (!is_method(msg, "CANCEL") && sip_msg_hdr(msg, SIP_HDR_REQUIRE)) {
		std::string tags;
		(void)sip_msg_hdr_apply(msg, true, SIP_HDR_REQUIRE,
					require_handler, &tags);
		LIMITED_WARNING(lim_bad, "request from %J requires \"%H\"\n",
				&msg->src, cxx::log_esc, tags.c_str());
		(void)sip_replyf(stack, msg, 420, "Bad Extension",
				 "Unsupported: %s\r\n"
				 "Content-Length: 0\r\n\r\n",
				 tags.c_str());
		return true;
	}
	return false;
}

static bool fallback_req_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)arg;
	if (is_method(msg, "ACK"))
		return true; /* of nothing we know: nothing to answer */
	LIMITED_WARNING(lim_req, "unhandled request from %J: %H %H\n",
			&msg->src, cxx::log_esc_pl, &msg->met,
			cxx::log_esc_pl, &msg->ruri);
	if (is_method(msg, "CANCEL"))
		(void)sip_reply(stack, msg, 481, "Transaction Does Not Exist");
	else
		(void)sip_replyf(stack, msg, 501, "Not Implemented",
				 "Allow: " SIP_ALLOW "\r\n"
				 "Content-Length: 0\r\n\r\n");
	return true;
}

static bool fallback_resp_handler(const struct sip_msg *msg,
				  void *arg) noexcept
{
	(void)arg;
	LIMITED_WARNING(lim_resp, "stray response from %J: %u (%H)\n",
			&msg->src, msg->scode, cxx::log_esc_pl,
			&msg->cseq.met);
	return true;
}

static void flush_handler(void *arg) noexcept
{
	(void)arg;
	uint64_t now = clock_ms();
	const struct {
		cxx::log_limit *lim;
		const char *what;
	} kinds[] = {
		{&lim_bad, "refused requests"},
		{&lim_req, "unhandled requests"},
		{&lim_resp, "stray responses"},
		{&lim_big, "datagrams over the limit"},
	};
	for (const auto &k : kinds) {
		unsigned n = k.lim->flush(now);
		if (n)
			DEBUG_WARNING("%u more %s were not logged\n", n,
				      k.what);
	}
	tmr_start(&flush_tmr, FLUSH_MS, flush_handler, NULL);
}

int sip_checks_init(struct sip *sip, sip_req_check_h *checkh)
{
	stack = sip;
	dialog_check = checkh;
	tmr_init(&flush_tmr);
	return sip_listen(&first_req, sip, true, checks_handler, NULL);
}

int sip_fallback_init(struct sip *sip)
{
	int err = sip_listen(&last_req, sip, true, fallback_req_handler, NULL);
	if (!err)
		err = sip_listen(&last_resp, sip, false, fallback_resp_handler,
				 NULL);
	if (!err)
		tmr_start(&flush_tmr, FLUSH_MS, flush_handler, NULL);
	return err;
}

void sip_checks_close(void)
{
	tmr_cancel(&flush_tmr);
	seen.clear();
	for (struct mbuf *&mb : rx_mb)
		mb = static_cast<struct mbuf *>(mem_deref(mb));
	first_req = static_cast<struct sip_lsnr *>(mem_deref(first_req));
	last_req = static_cast<struct sip_lsnr *>(mem_deref(last_req));
	last_resp = static_cast<struct sip_lsnr *>(mem_deref(last_resp));
}
