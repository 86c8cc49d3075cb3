/*
 * Datagrams sent in batches. A thread that sends many small packets on as
 * many sockets (one RTP socket per call) pays a system call per packet
 * with sendto, and sendmmsg only batches on one socket. An io_uring takes
 * one sendmsg per datagram, whatever its socket, and submits them all in
 * one io_uring_enter; UDP sends complete inline, so the same call reaps
 * them. Where io_uring is missing or forbidden (an old kernel, seccomp,
 * io_uring_disabled), the batch sends with sendto; so does one whose ring
 * keeps answering "busy" (a few rounds without a completion, reported at
 * most every 10 s), rather than hold its thread.
 */
#include <re.h>
#include <liburing.h>
#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#include "call/call_send.h"

#define DEBUG_MODULE "call_send"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

struct send_entry {
	int fd;
	struct sa dst;
	struct iovec iov;
	struct msghdr msg;
	void *arg;
	int err;   /* the datagram's result */
	bool done; /* its completion has been reaped */
};

struct send_batch {
	bool uring; /* ring is set up */
	struct io_uring ring;
	std::vector<send_entry> entries; /* capacity: the batch's size */
};

/* Whether one batch has logged how it sends: once per process. */
static std::atomic<bool> logged;

static int ring_submit_default(struct io_uring *ring, unsigned wait_nr)
{
	return io_uring_submit_and_wait(ring, wait_nr);
}

static std::atomic<send_batch_submit_fn *> ring_submit{ring_submit_default};

void send_batch_set_submit(send_batch_submit_fn *fn)
{
	ring_submit.store(fn ? fn : ring_submit_default);
}

static void send_batch_destructor(void *arg) noexcept
{
	auto *b = static_cast<struct send_batch *>(arg);
	if (b->uring)
		io_uring_queue_exit(&b->ring);
	b->~send_batch();
}

/* Set up the ring; 0 or an errno. Newer kernels take a ring that only
 * this thread submits to and that goes on after a failed submission;
 * older ones get a plain ring. */
static int ring_init(struct send_batch *b, unsigned max)
{
	const char *off = std::getenv("VARNOCK_NO_IO_URING");
	if (off && *off && std::strcmp(off, "0"))
		return EPERM;
	struct io_uring_params prm;
	std::memset(&prm, 0, sizeof(prm));
	prm.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER;
	int r = io_uring_queue_init_params(max, &b->ring, &prm);
	if (r == -EINVAL) {
		std::memset(&prm, 0, sizeof(prm));
		r = io_uring_queue_init_params(max, &b->ring, &prm);
	}
	return r < 0 ? -r : 0;
}

int send_batch_alloc(struct send_batch **bp, unsigned max)
{
	if (!bp || !max)
		return EINVAL;
	void *mem =
		mem_zalloc(sizeof(struct send_batch), send_batch_destructor);
	if (!mem)
		return ENOMEM;
	auto *b = new (mem) send_batch{};
	try {
		b->entries.reserve(max);
	} catch (const std::bad_alloc &) {
		mem_deref(b);
		return ENOMEM;
	}
	int err = ring_init(b, max);
	b->uring = !err;
	if (!logged.exchange(true)) {
		if (err)
			DEBUG_NOTICE("batched sends unavailable (%m): one "
				     "sendto a packet\n",
				     err);
		else
			DEBUG_INFO("batched sends through io_uring\n");
	}
	*bp = b;
	return 0;
}

bool send_batch_add(struct send_batch *b, int fd, const struct sa *dst,
		    const void *buf, size_t len, void *arg)
{
	if (!b || fd < 0 || !dst || !buf ||
	    b->entries.size() >= b->entries.capacity())
		return false;
	b->entries.emplace_back(); /* within the capacity: no allocation */
	send_entry &e = b->entries.back();
	e.fd = fd;
	e.dst = *dst;
	e.iov.iov_base = const_cast<void *>(buf);
	e.iov.iov_len = len;
	std::memset(&e.msg, 0, sizeof(e.msg));
	e.msg.msg_name = &e.dst.u.sa;
	e.msg.msg_namelen = e.dst.len;
	e.msg.msg_iov = &e.iov;
	e.msg.msg_iovlen = 1;
	e.arg = arg;
	e.err = 0;
	e.done = false;
	return true;
}

/* Take the completions there are; how many. */
static size_t ring_reap(struct send_batch *b)
{
	struct io_uring_cqe *cqe;
	unsigned head, n = 0;
	io_uring_for_each_cqe(&b->ring, head, cqe)
	{
		size_t i = static_cast<size_t>(cqe->user_data);
		if (i < b->entries.size() && !b->entries[i].done) {
			b->entries[i].done = true;
			b->entries[i].err = cqe->res < 0 ? -cqe->res : 0;
		}
		++n;
	}
	io_uring_cq_advance(&b->ring, n);
	return n;
}

/* Rounds of submission that may complete nothing before the ring is
 * given up for sendto, and the least time between two reports of it. */
enum { RING_TRIES = 4, RING_BUSY_LOG_MS = 10000 };

static std::atomic<int64_t> busy_logged_ms{-RING_BUSY_LOG_MS};

static void ring_busy_notice(int err)
{
	const int64_t now =
		std::chrono::duration_cast<std::chrono::milliseconds>(
			std::chrono::steady_clock::now().time_since_epoch())
			.count();
	int64_t last = busy_logged_ms.load();
	if (now - last < RING_BUSY_LOG_MS ||
	    !busy_logged_ms.compare_exchange_strong(last, now))
		return;
	DEBUG_WARNING("batched send: the ring stays busy (%m), going on "
		      "with sendto\n",
		      err);
}

/* Send the batch through the ring; false when the ring failed, so that
 * the datagrams not reported yet go by sendto. */
static bool ring_send(struct send_batch *b)
{
	size_t n = b->entries.size();
	for (size_t i = 0; i < n; ++i) {
		struct io_uring_sqe *sqe = io_uring_get_sqe(&b->ring);
		if (!sqe)
			return false; /* the ring holds the batch's size */
		send_entry &e = b->entries[i];
		io_uring_prep_sendmsg(sqe, e.fd, &e.msg, MSG_DONTWAIT);
		io_uring_sqe_set_data64(sqe, i);
	}
	size_t done = 0;
	unsigned idle = 0; /* rounds in a row that completed nothing */
	while (done < n) {
		int r = ring_submit.load()(&b->ring, 1);
		if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) {
			DEBUG_WARNING("batched send failed (%m), going on "
				      "with sendto\n",
				      -r);
			return false;
		}
		size_t got = ring_reap(b);
		done += got;
		if (got) {
			idle = 0;
			continue;
		}
		/* A kernel that stays short of memory or completion room
		 * must not hold the thread (and the plays it sends for). */
		if (++idle >= RING_TRIES) {
			ring_busy_notice(r < 0 ? -r : EAGAIN);
			return false;
		}
	}
	return true;
}

size_t send_batch_flush(struct send_batch *b, send_batch_h *doneh)
{
	if (!b)
		return 0;
	/* A datagram alone costs one system call either way, and sendto's
	 * is the cheaper one. */
	if (b->uring && b->entries.size() > 1 && !ring_send(b)) {
		io_uring_queue_exit(&b->ring);
		b->uring = false;
	}
	size_t sent = 0;
	for (send_entry &e : b->entries) {
		if (!e.done) {
			ssize_t r;
			do {
				r = sendto(e.fd, e.iov.iov_base, e.iov.iov_len,
					   MSG_DONTWAIT, &e.dst.u.sa,
					   e.dst.len);
			} while (r < 0 && errno == EINTR);
			e.err = r < 0 ? errno : 0;
			e.done = true;
		}
		if (!e.err)
			++sent;
		if (doneh)
			doneh(e.arg, e.err);
	}
	b->entries.clear();
	return sent;
}

size_t send_batch_count(const struct send_batch *b)
{
	return b ? b->entries.size() : 0;
}

bool send_batch_uring(const struct send_batch *b)
{
	return b && b->uring;
}
