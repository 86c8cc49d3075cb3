/*
 * Batched RTP input and output. A relayed packet costs the switch little
 * beyond the kernel's work, and part of that is per system call: libre
 * reads one datagram for each readiness event and sends each with its own
 * sendto. Here a readable socket gives up every waiting datagram to one
 * recvmmsg, and the packets relayed while the loop handles its events are
 * queued and sent together from a zero-delay timer, which runs in the same
 * pass of the loop right after the events, as one batch (call_send).
 * Main thread only.
 */
#include <re.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include "call/call_relay.h"
#include "sip/libre_check.h"
#include "sip/libre_private.h"
#include "call/call_send.h"
#include "call/call_srtp.h"
#include "core/metrics.h"
#include "cxx/mmsg.h"

#define DEBUG_MODULE "call_relay"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	RELAY_RX_BATCH = 32,  /* datagrams one system call reads */
	RELAY_RX_SIZE = 8192, /* larger datagrams are dropped, counted */
	/* Packets queued before they are sent: enough to share a system
	 * call, few enough that the first of them does not wait long for
	 * the relaying of the others. */
	RELAY_TX_SLOTS = 32,
	RELAY_TX_SIZE = 2048, /* larger packets are sent at once */
	RELAY_RTP_HDR = 12,
};

/* One socket read in batches. Owned by its user; holds the socket. */
struct relay_rx {
	struct rtp_sock *rs; /* ref: the descriptor outlives our handler */
	int fd;
	rtp_recv_h *recvh;
	void *arg; /* no ref, except while a batch is handed out */
	int helper_layer;
	bool cut_told;		/* a datagram too large has been logged */
	struct call_srtp *srtp; /* ref: the far end's keys, or NULL */
	bool srtp_told;		/* a refused SRTP packet has been logged */
};

/*
 * libre reads a socket's datagrams through its UDP helpers before its
 * receive handler, but offers no way to hand a datagram read elsewhere to
 * them: its helper record is used, and a record that does not look like
 * one (its list element points to itself) is not.
 */

/* A datagram that is no RTP: to the helper of its layer, if any. */
static void relay_helper_recv(const struct relay_rx *rx, struct sa *src,
			      struct mbuf *mb)
{
	auto *us = static_cast<struct udp_sock *>(rtp_sock(rx->rs));
	auto *uh = reinterpret_cast<struct udp_helper_rec *>(
		udp_helper_find(us, rx->helper_layer));
	if (!uh || uh->le.data != uh || uh->layer != rx->helper_layer ||
	    !uh->recvh)
		return;
	(void)uh->recvh(src, mb, uh->arg);
}

struct tx_slot {
	struct udp_sock *us; /* ref until sent */
	struct sa dst;
	size_t len;
	uint8_t buf[RELAY_TX_SIZE];
};

/* The receive buffers and their message headers, reused from batch to
 * batch (the loop runs one handler at a time). */
static struct mbuf *rx_mb[RELAY_RX_BATCH]; /* owned */
static struct mmsghdr rx_msgs[RELAY_RX_BATCH];
static struct iovec rx_iov[RELAY_RX_BATCH];
static struct sa rx_src[RELAY_RX_BATCH];
static bool rx_ready[RELAY_RX_BATCH]; /* rx_msgs[i] describes rx_mb[i] */

static std::unique_ptr<tx_slot[]> tx; /* allocated on first use */
static unsigned tx_n;		      /* slots queued */
static struct tmr tx_tmr;	      /* the end of the loop's pass */
static struct send_batch *batch; /* made on first use */

static void relay_rx_destructor(void *arg) noexcept
{
	auto *rx = static_cast<struct relay_rx *>(arg);
	/* Still ours (the socket is referenced): stop watching it before
	 * the socket, which closes it, may go. */
	(void)fd_listen(rx->fd, 0, nullptr, nullptr);
	mem_deref(rx->srtp);
	mem_deref(rx->rs);
}

/* Ready the receive buffers and their message headers; how many are. */
static unsigned rx_prepare(void)
{
	unsigned n = 0;
	for (; n < RELAY_RX_BATCH; ++n) {
		if (rx_ready[n])
			continue;
		struct mbuf *mb = rx_mb[n];
		if (!mb && !(mb = rx_mb[n] = mbuf_alloc(RELAY_RX_SIZE)))
			break;
		if (mb->size < RELAY_RX_SIZE && mbuf_resize(mb, RELAY_RX_SIZE))
			break;
		cxx::mmsg_prepare(rx_msgs[n], rx_iov[n], rx_src[n], mb);
		rx_ready[n] = true;
	}
	return n;
}

/*
 * An SRTP datagram made plain in place, before anyone reads it: true when
 * it is dropped instead (a wrong tag, a replay, ...), counted by cause and
 * the first of the leg's logged. SRTCP, which the switch does not read,
 * is dropped uncounted.
 */
static bool relay_unprotect(struct relay_rx *rx, const struct sa *src,
			    struct mbuf *mb)
{
	if (mbuf_get_left(mb) >= 2 && mb->buf[mb->pos + 1] >= 200 &&
	    mb->buf[mb->pos + 1] <= 204)
		return true;
	const int err = call_srtp_unprotect(rx->srtp, mb);
	if (!err)
		return false;
	metrics_add(err == EAUTH      ? METRIC_SRTP_DROP_AUTH
		    : err == EALREADY ? METRIC_SRTP_DROP_REPLAY
				      : METRIC_SRTP_DROP_OTHER);
	if (!rx->srtp_told)
		DEBUG_WARNING("dropping an SRTP packet from %J (%m); more "
			      "are counted, not logged\n",
			      src, err);
	rx->srtp_told = true;
	return true;
}

void relay_srtp_set(struct relay_rx *rx, struct call_srtp *s)
{
	if (!rx)
		return;
	mem_deref(rx->srtp);
	rx->srtp = static_cast<struct call_srtp *>(mem_ref(s));
}

static void relay_read_handler(int flags, void *arg) noexcept
{
	auto *rx = static_cast<struct relay_rx *>(arg);
	(void)flags;

	const unsigned want = rx_prepare();
	if (!want)
		return;
	/* One read per readiness event: the level-triggered poll reports
	 * the socket again if more is waiting. */
	int n = recvmmsg(rx->fd, rx_msgs, want, MSG_DONTWAIT, nullptr);
	if (n <= 0)
		return;

	/* A handler may end the call, which releases this reader. */
	mem_ref(rx);
	void *owner = mem_ref(rx->arg);
	for (int i = 0; i < n; ++i) {
		struct mbuf *mb = rx_mb[i];
		struct sa *src = &rx_src[i];
		mb->pos = 0;
		mb->end = rx_msgs[i].msg_len;
		src->len = rx_msgs[i].msg_hdr.msg_namelen;
		rx_msgs[i].msg_hdr.msg_namelen = sizeof(src->u);
		/* Larger than the buffer, it came cut: no packet to relay. */
		if (rx_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
			metrics_add(METRIC_RTP_INVALID);
			if (!rx->cut_told)
				DEBUG_WARNING("dropping a datagram of more "
					      "than %u bytes from %J\n",
					      unsigned{RELAY_RX_SIZE}, src);
			rx->cut_told = true;
			continue;
		}
		struct rtp_header hdr;
		/* RTP is version 2; STUN's first two bits are zero. */
		if (mb->end && (mb->buf[0] & 0xc0) != 0x80)
			relay_helper_recv(rx, src, mb);
		else if (rx->srtp && relay_unprotect(rx, src, mb)) {
			/* dropped, counted */
		} else if (!rtp_decode(rx->rs, mb, &hdr))
			rx->recvh(src, &hdr, mb, rx->arg);
		/* Kept by a handler, it is theirs now; resized, it needs
		 * its header again. */
		if (mem_nrefs(mb) > 1) {
			mem_deref(mb);
			rx_mb[i] = nullptr;
			rx_ready[i] = false;
		} else if (mb->buf != rx_iov[i].iov_base ||
			   mb->size != rx_iov[i].iov_len) {
			rx_ready[i] = false;
		}
	}
	mem_deref(owner);
	mem_deref(rx);
}

int relay_listen(struct relay_rx **rxp, struct rtp_sock *rs, rtp_recv_h *recvh,
		 void *arg, int helper_layer)
{
	if (!rxp || !rs || !recvh)
		return EINVAL;
	const struct sa *laddr = rtp_local(rs);
	auto *us = static_cast<struct udp_sock *>(rtp_sock(rs));
	/* Datagrams that are no RTP go to libre's helper records. */
	if (!libre_udp_helpers_ok(us))
		return ENOTSUP;
	int fd = udp_sock_fd(us, laddr ? sa_af(laddr) : AF_INET);
	if (fd < 0)
		return EBADF;
	auto *rx = static_cast<struct relay_rx *>(
		mem_zalloc(sizeof(struct relay_rx), relay_rx_destructor));
	if (!rx)
		return ENOMEM;
	rx->rs = static_cast<struct rtp_sock *>(mem_ref(rs));
	rx->fd = fd;
	rx->recvh = recvh;
	rx->arg = arg;
	rx->helper_layer = helper_layer;
	/* Takes the descriptor's slot over from libre's UDP reader. */
	int err = fd_listen(fd, FD_READ, relay_read_handler, rx);
	if (err) {
		rx->fd = -1;
		mem_deref(rx);
		return err;
	}
	*rxp = rx;
	return 0;
}

static void tx_timer_handler(void *arg) noexcept
{
	(void)arg;
	relay_flush();
}

void relay_flush(void)
{
	tmr_cancel(&tx_tmr);
	if (!tx_n)
		return;
	if (!batch && send_batch_alloc(&batch, RELAY_TX_SLOTS))
		batch = nullptr;
	const unsigned n = tx_n;
	for (unsigned i = 0; i < n; ++i) {
		struct tx_slot &s = tx[i];
		const int fd = udp_sock_fd(s.us, sa_af(&s.dst));
		if (!batch ||
		    !send_batch_add(batch, fd, &s.dst, s.buf, s.len, nullptr))
			(void)sendto(fd, s.buf, s.len, MSG_DONTWAIT, &s.dst.u.sa,
				     s.dst.len);
	}
	(void)send_batch_flush(batch, nullptr);
	for (unsigned i = 0; i < n; ++i)
		tx[i].us = static_cast<struct udp_sock *>(mem_deref(tx[i].us));
	tx_n = 0;
}

int relay_send(struct rtp_sock *rs, const struct sa *dst, bool ext,
	       bool marker, uint8_t pt, uint32_t ts, struct mbuf *mb)
{
	if (!rs || !dst || !mb)
		return EINVAL;
	const size_t start = mb->pos;
	if (start < RELAY_RTP_HDR)
		return EBADMSG;
	const size_t len = mbuf_get_left(mb) + RELAY_RTP_HDR;
	if (len > RELAY_TX_SIZE)
		return rtp_send(rs, dst, ext, marker, pt, ts, mb);
	if (!tx) {
		tx.reset(new (std::nothrow) tx_slot[RELAY_TX_SLOTS]);
		if (!tx)
			return rtp_send(rs, dst, ext, marker, pt, ts, mb);
	}
	mb->pos = start - RELAY_RTP_HDR;
	int err = rtp_encode(rs, ext, marker, pt, ts, mb);
	mb->pos = start;
	if (err)
		return err;
	return relay_queue(rs, dst, mbuf_buf(mb) - RELAY_RTP_HDR, len);
}

int relay_queue(struct rtp_sock *rs, const struct sa *dst, const uint8_t *p,
		size_t len)
{
	if (!rs || !dst || !p)
		return EINVAL;
	auto *us = static_cast<struct udp_sock *>(rtp_sock(rs));
	if (!tx)
		tx.reset(new (std::nothrow) tx_slot[RELAY_TX_SLOTS]);
	if (len > RELAY_TX_SIZE || !tx) {
		const int fd = udp_sock_fd(us, sa_af(dst));
		const ssize_t n =
			sendto(fd, p, len, MSG_DONTWAIT, &dst->u.sa, dst->len);
		return n < 0 ? errno : 0;
	}
	if (tx_n == RELAY_TX_SLOTS)
		relay_flush();
	struct tx_slot &s = tx[tx_n++];
	std::memcpy(s.buf, p, len);
	s.len = len;
	s.dst = *dst;
	s.us = static_cast<struct udp_sock *>(mem_ref(us));
	if (!tmr_isrunning(&tx_tmr))
		tmr_start(&tx_tmr, 0, tx_timer_handler, nullptr);
	return 0;
}

void relay_close(void)
{
	relay_flush();
	for (unsigned i = 0; i < RELAY_RX_BATCH; ++i) {
		rx_mb[i] = static_cast<struct mbuf *>(mem_deref(rx_mb[i]));
		rx_ready[i] = false;
	}
	tx.reset();
	batch = static_cast<struct send_batch *>(mem_deref(batch));
}
