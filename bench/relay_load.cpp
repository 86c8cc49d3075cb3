/*
 * RTP load for bridged-call benchmarks, and the bare relay they are
 * compared with. Plain sockets and epoll, no libre.
 *
 *   relay_load gen PAIRS_FILE SECONDS PT_A PT_B
 *	Streams both legs of every pair in PAIRS_FILE (one line a pair:
 *	"a_port a_ip a_dst_port b_port b_ip b_dst_port"): from the local
 *	port a_port to a_ip:a_dst_port and from b_port to b_ip:b_dst_port,
 *	20 ms packets of 160 G.711 bytes with payload types PT_A and PT_B,
 *	spread evenly over the 20 ms. What leg A sends is expected at leg
 *	B's socket and the other way round, with the RTP timestamp kept.
 *	Prints packets sent and received, the one-way delay (kernel receive
 *	time stamp against the time of the send; after the first second,
 *	in which the relay learns each leg's source) p50/p99/max, and the RFC
 *	3550 interarrival jitter averaged over the streams.
 *   relay_load bare PAIRS BASE_PORT SECONDS
 *	A relay as plain as one can be: pair i has the sockets BASE_PORT +
 *	2i (leg A) and BASE_PORT + 2i + 1 (leg B) on 127.0.0.1; a packet on
 *	one is sent from the other to the source last seen there. Ends
 *	after SECONDS.
 *   relay_load bare-batch PAIRS BASE_PORT SECONDS
 *	The same relay with the system calls batched as the switch batches
 *	them: one recvmmsg per readable socket, and every packet of one
 *	epoll_wait round sent with one io_uring submission.
 *   relay_load pace STREAMS DST_PORT SECONDS sendto|uring [epoll] [pacer]
 *	A bare prompt sender: STREAMS sockets on 127.0.0.1, each sending a
 *	20 ms packet of 160 G.711 bytes to DST_PORT, due times in whole
 *	milliseconds spread over the 20 ms. The packets due at a tick go out
 *	by one sendto each, or in one io_uring submission of a sendmsg each.
 *	With "epoll" the sockets also wait in an epoll set for input, as an
 *	RTP endpoint's do (the kernel then wakes that set's queue at each
 *	sent packet's release). With "pacer" it runs as the switch's pacing
 *	threads do (niceness -10 and a 100 us time slice), so that beside
 *	them on one CPU neither preempts the other more. Prints the packets
 *	sent and the CPU time it paid per packet.
 * Everything is on loopback, bounded in time, and stops by itself.
 */
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cxx/sched_slice.h"

namespace
{

constexpr uint32_t WARMUP_PACKETS = 50;

int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int udp_socket(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	int big = 1 << 20;
	(void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	(void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a))) {
		close(fd);
		return -1;
	}
	return fd;
}

/* ---- generator ------------------------------------------------------- */

struct stream {
	int fd = -1;
	struct sockaddr_in dst = {};
	uint8_t pt = 0;
	uint32_t ssrc = 0;
	uint16_t seq = 0;
	uint32_t sent = 0;		/* packets sent */
	int64_t next_ns = 0;		/* next send */
	std::vector<int64_t> sent_ns;	/* send time by packet index */
	uint32_t received = 0;		/* packets of the peer leg heard */
	bool have_transit = false;
	double transit = 0, jitter = 0; /* RFC 3550 6.4.1, in ns */
};

int gen(const char *file, double seconds, int pt_a, int pt_b)
{
	std::ifstream in(file);
	std::vector<stream> s;
	std::string line;
	const size_t total = static_cast<size_t>(seconds * 50) + 2;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		unsigned pa, pad, pb, pbd;
		std::string ipa, ipb;
		if (!(ls >> pa >> ipa >> pad >> pb >> ipb >> pbd))
			continue;
		for (int leg = 0; leg < 2; ++leg) {
			stream st;
			st.fd = udp_socket(static_cast<uint16_t>(leg ? pb : pa));
			if (st.fd < 0) {
				std::perror("bind");
				return 1;
			}
			st.dst.sin_family = AF_INET;
			st.dst.sin_port =
				htons(static_cast<uint16_t>(leg ? pbd : pad));
			inet_pton(AF_INET, (leg ? ipb : ipa).c_str(),
				  &st.dst.sin_addr);
			st.pt = static_cast<uint8_t>(leg ? pt_b : pt_a);
			st.ssrc = static_cast<uint32_t>(s.size() + 1);
			st.sent_ns.assign(total, 0);
			s.push_back(std::move(st));
		}
	}
	if (s.empty()) {
		std::fprintf(stderr, "no pairs\n");
		return 1;
	}
	int ep = epoll_create1(0);
	for (size_t i = 0; i < s.size(); ++i) {
		int on = 1;
		(void)setsockopt(s[i].fd, SOL_SOCKET, SO_TIMESTAMPNS, &on,
				 sizeof(on));
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.u64 = i;
		epoll_ctl(ep, EPOLL_CTL_ADD, s[i].fd, &ev);
	}
	const int64_t start = now_ns() + 200000000;
	const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
	for (size_t i = 0; i < s.size(); ++i)
		s[i].next_ns = start + static_cast<int64_t>(i) * 20000000 /
						static_cast<int64_t>(s.size());

	uint8_t pkt[172];
	std::vector<int64_t> delays;
	delays.reserve(s.size() * total);
	uint64_t sent = 0, recvd = 0, stray = 0;
	size_t cursor = 0; /* streams are due in index order */
	for (;;) {
		int64_t now = now_ns();
		/* Send what is due; the streams' phases are in index order. */
		for (size_t k = 0; k < s.size(); ++k) {
			stream &st = s[cursor];
			if (st.next_ns > now || st.next_ns >= end)
				break;
			uint32_t idx = st.sent;
			pkt[0] = 0x80;
			pkt[1] = st.pt;
			uint16_t seq = htons(st.seq++);
			uint32_t ts = htonl(idx * 160);
			uint32_t ssrc = htonl(st.ssrc);
			std::memcpy(pkt + 2, &seq, 2);
			std::memcpy(pkt + 4, &ts, 4);
			std::memcpy(pkt + 8, &ssrc, 4);
			std::memset(pkt + 12, st.pt == 8 ? 0xd5 : 0xff, 160);
			if (idx < st.sent_ns.size())
				st.sent_ns[idx] = now_ns();
			if (sendto(st.fd, pkt, sizeof(pkt), 0,
				   reinterpret_cast<struct sockaddr *>(&st.dst),
				   sizeof(st.dst)) > 0)
				++sent;
			++st.sent;
			st.next_ns += 20000000;
			cursor = (cursor + 1) % s.size();
		}
		if (now > end + 300000000)
			break;
		int64_t wait_ns = s[cursor].next_ns - now_ns();
		if (s[cursor].next_ns >= end)
			wait_ns = 5000000;
		int timeout = wait_ns > 0 ? static_cast<int>(wait_ns / 1000000)
					  : 0;
		struct epoll_event evs[256];
		int n = epoll_wait(ep, evs, 256, timeout);
		for (int e = 0; e < n; ++e) {
			size_t i = evs[e].data.u64;
			stream &rx = s[i];
			stream &tx = s[i ^ 1]; /* the other leg of the pair */
			for (;;) {
				uint8_t buf[2048];
				char cbuf[128];
				struct iovec iov = {buf, sizeof(buf)};
				struct msghdr mh = {};
				mh.msg_iov = &iov;
				mh.msg_iovlen = 1;
				mh.msg_control = cbuf;
				mh.msg_controllen = sizeof(cbuf);
				ssize_t len = recvmsg(rx.fd, &mh, 0);
				if (len < 0)
					break;
				if (len < 12) {
					++stray;
					continue;
				}
				int64_t at = now_ns();
				for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c;
				     c = CMSG_NXTHDR(&mh, c)) {
					if (c->cmsg_level == SOL_SOCKET &&
					    c->cmsg_type == SO_TIMESTAMPNS) {
						struct timespec t;
						std::memcpy(&t, CMSG_DATA(c),
							    sizeof(t));
						at = int64_t{t.tv_sec} *
							     1000000000 +
						     t.tv_nsec;
					}
				}
				uint32_t ts;
				std::memcpy(&ts, buf + 4, 4);
				uint32_t idx = ntohl(ts) / 160;
				if (idx >= tx.sent_ns.size() || !tx.sent_ns[idx]) {
					++stray;
					continue;
				}
				int64_t d = at - tx.sent_ns[idx];
				/* The first second is the relay's warm-up
				 * (learning each leg's source): the delays
				 * are those of the steady state after it. */
				if (idx >= WARMUP_PACKETS)
					delays.push_back(d);
				++recvd;
				++rx.received;
				/* Transit against the sender's 20 ms grid. */
				double transit = static_cast<double>(
					at - (start + static_cast<int64_t>(idx) *
							      20000000));
				if (rx.have_transit)
					rx.jitter += (std::fabs(transit -
								rx.transit) -
						      rx.jitter) /
						     16.0;
				rx.transit = transit;
				rx.have_transit = true;
			}
		}
	}
	std::sort(delays.begin(), delays.end());
	auto pct = [&](double p) {
		if (delays.empty())
			return 0.0;
		size_t k = static_cast<size_t>(p * (delays.size() - 1));
		return delays[k] / 1000.0;
	};
	double jit = 0;
	for (const stream &st : s)
		jit += st.jitter;
	jit /= static_cast<double>(s.size());
	std::printf("sent %llu received %llu stray %llu\n",
		    static_cast<unsigned long long>(sent),
		    static_cast<unsigned long long>(recvd),
		    static_cast<unsigned long long>(stray));
	std::printf("delay_us p50 %.1f p99 %.1f max %.1f\n", pct(0.5),
		    pct(0.99), pct(1.0));
	std::printf("jitter_us %.1f\n", jit / 1000.0);
	return 0;
}

/* ---- bare relay ------------------------------------------------------ */

/* The bare relays' sockets, on ports from base, each in a new epoll set
 * under its index; the set, or -1 after the error. Says "ready". */
int relay_sockets(std::vector<int> &fd, int base)
{
	int ep = epoll_create1(0);
	for (size_t i = 0; i < fd.size(); ++i) {
		fd[i] = udp_socket(static_cast<uint16_t>(base + i));
		if (fd[i] < 0) {
			std::perror("bind");
			return -1;
		}
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.u32 = static_cast<uint32_t>(i);
		epoll_ctl(ep, EPOLL_CTL_ADD, fd[i], &ev);
	}
	std::printf("ready\n");
	std::fflush(stdout);
	return ep;
}

int bare(int pairs, int base, double seconds)
{
	std::vector<int> fd(2 * pairs);
	std::vector<struct sockaddr_in> peer(2 * pairs);
	std::vector<bool> known(2 * pairs, false);
	int ep = relay_sockets(fd, base);
	if (ep < 0)
		return 1;
	const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
	uint8_t buf[2048];
	while (now_ns() < end) {
		struct epoll_event evs[256];
		int n = epoll_wait(ep, evs, 256, 100);
		for (int e = 0; e < n; ++e) {
			int i = static_cast<int>(evs[e].data.u32);
			int o = i ^ 1;
			for (;;) {
				struct sockaddr_in src;
				socklen_t sl = sizeof(src);
				ssize_t len = recvfrom(
					fd[i], buf, sizeof(buf), 0,
					reinterpret_cast<struct sockaddr *>(&src),
					&sl);
				if (len < 0)
					break;
				peer[i] = src;
				known[i] = true;
				if (known[o])
					(void)sendto(
						fd[o], buf,
						static_cast<size_t>(len), 0,
						reinterpret_cast<struct sockaddr *>(
							&peer[o]),
						sizeof(peer[o]));
			}
		}
	}
	return 0;
}

/* ---- bare relay, batched ------------------------------------------- */

int bare_batch(int pairs, int base, double seconds)
{
	constexpr int RX_BATCH = 32, TX_MAX = 1024, PKT = 2048;
	std::vector<int> fd(2 * pairs);
	std::vector<struct sockaddr_in> peer(2 * pairs);
	std::vector<bool> known(2 * pairs, false);
	struct io_uring ring;
	if (io_uring_queue_init(TX_MAX, &ring, 0)) {
		std::fprintf(stderr, "io_uring unavailable\n");
		return 1;
	}
	int ep = relay_sockets(fd, base);
	if (ep < 0)
		return 1;
	/* Send slots of one round: the packet and its message header. */
	std::vector<uint8_t> tx_buf(size_t{TX_MAX} * PKT);
	std::vector<struct msghdr> tx_msg(TX_MAX);
	std::vector<struct iovec> tx_iov(TX_MAX);
	std::vector<int> tx_fd(TX_MAX);
	uint8_t rx_buf[RX_BATCH][PKT];
	struct mmsghdr msgs[RX_BATCH];
	struct iovec iov[RX_BATCH];
	struct sockaddr_in src[RX_BATCH];
	const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
	while (now_ns() < end) {
		struct epoll_event evs[256];
		int n = epoll_wait(ep, evs, 256, 100);
		unsigned q = 0;
		for (int e = 0; e < n; ++e) {
			int i = static_cast<int>(evs[e].data.u32);
			int o = i ^ 1;
			std::memset(msgs, 0, sizeof(msgs));
			for (int k = 0; k < RX_BATCH; ++k) {
				iov[k] = {rx_buf[k], PKT};
				msgs[k].msg_hdr.msg_iov = &iov[k];
				msgs[k].msg_hdr.msg_iovlen = 1;
				msgs[k].msg_hdr.msg_name = &src[k];
				msgs[k].msg_hdr.msg_namelen = sizeof(src[k]);
			}
			int r = recvmmsg(fd[i], msgs, RX_BATCH, MSG_DONTWAIT,
					 nullptr);
			for (int k = 0; k < r; ++k) {
				peer[i] = src[k];
				known[i] = true;
				if (!known[o] || q == TX_MAX)
					continue;
				uint8_t *b = &tx_buf[size_t{q} * PKT];
				std::memcpy(b, rx_buf[k], msgs[k].msg_len);
				tx_iov[q] = {b, msgs[k].msg_len};
				tx_msg[q] = {};
				tx_msg[q].msg_name = &peer[o];
				tx_msg[q].msg_namelen = sizeof(peer[o]);
				tx_msg[q].msg_iov = &tx_iov[q];
				tx_msg[q].msg_iovlen = 1;
				tx_fd[q] = fd[o];
				++q;
			}
		}
		/* A packet alone costs one system call either way, and
		 * sendmsg's is the cheaper one. */
		if (q == 1)
			(void)sendmsg(tx_fd[0], &tx_msg[0], MSG_DONTWAIT);
		if (q <= 1)
			continue;
		for (unsigned k = 0; k < q; ++k)
			io_uring_prep_sendmsg(io_uring_get_sqe(&ring),
					      tx_fd[k], &tx_msg[k],
					      MSG_DONTWAIT);
		io_uring_submit_and_wait(&ring, q);
		struct io_uring_cqe *cqe;
		unsigned head, seen = 0;
		io_uring_for_each_cqe(&ring, head, cqe)
		{
			++seen;
		}
		io_uring_cq_advance(&ring, seen);
	}
	io_uring_queue_exit(&ring);
	return 0;
}


/* ---- bare prompt sender --------------------------------------------- */

int64_t mono_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double cpu_s()
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) /
		       1e6;
}

/* The scheduling of the switch's pacing threads: niceness -10 and a
 * 100 us slice. */
void pacer_sched()
{
	if (setpriority(PRIO_PROCESS, 0, -10))
		std::perror("setpriority");
	if (cxx::set_time_slice(100000))
		std::perror("sched_setattr");
}

int pace(int streams, int dst_port, double seconds, bool uring, bool poll)
{
	constexpr int BATCH = 256;
	int ep = poll ? epoll_create1(0) : -1;
	std::vector<int> fd(static_cast<size_t>(streams));
	for (int &f : fd) {
		f = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (f < 0 || bind(f, reinterpret_cast<struct sockaddr *>(&a),
				  sizeof(a))) {
			std::perror("bind");
			return 1;
		}
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		if (poll)
			epoll_ctl(ep, EPOLL_CTL_ADD, f, &ev);
	}
	struct sockaddr_in dst = {};
	dst.sin_family = AF_INET;
	dst.sin_port = htons(static_cast<uint16_t>(dst_port));
	dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	struct io_uring ring;
	if (uring && io_uring_queue_init(BATCH, &ring, 0)) {
		std::fprintf(stderr, "io_uring unavailable\n");
		return 1;
	}
	std::vector<uint8_t> pkt(static_cast<size_t>(streams) * 172, 0xff);
	std::vector<struct iovec> iov(BATCH);
	std::vector<struct msghdr> mh(BATCH);
	std::vector<uint16_t> seq(static_cast<size_t>(streams), 0);
	const int64_t start_ms = mono_ns() / 1000000 + 100;
	const int64_t end_ms = start_ms + static_cast<int64_t>(seconds * 1000);
	uint64_t sent = 0;
	/* Stream i is due at start + i * 20 / streams, then every 20 ms. */
	std::vector<int64_t> due(static_cast<size_t>(streams));
	for (int i = 0; i < streams; ++i)
		due[static_cast<size_t>(i)] = start_ms + i * 20 / streams;
	double cpu0 = cpu_s();
	size_t cursor = 0;
	for (int64_t now = mono_ns() / 1000000; now < end_ms;) {
		int n = 0;
		while (due[cursor] <= now) {
			uint8_t *p = &pkt[cursor * 172];
			p[0] = 0x80;
			p[1] = 0;
			uint16_t s = htons(seq[cursor]++);
			std::memcpy(p + 2, &s, 2);
			due[cursor] += 20;
			if (uring) {
				iov[n] = {p, 172};
				mh[n] = {};
				mh[n].msg_name = &dst;
				mh[n].msg_namelen = sizeof(dst);
				mh[n].msg_iov = &iov[n];
				mh[n].msg_iovlen = 1;
				struct io_uring_sqe *sqe =
					io_uring_get_sqe(&ring);
				io_uring_prep_sendmsg(sqe, fd[cursor], &mh[n],
						      MSG_DONTWAIT);
				++n;
			} else if (sendto(fd[cursor], p, 172, MSG_DONTWAIT,
					  reinterpret_cast<struct sockaddr *>(
						  &dst),
					  sizeof(dst)) > 0) {
				++sent;
			}
			cursor = (cursor + 1) % fd.size();
			if (n == BATCH)
				break;
		}
		if (n) {
			io_uring_submit_and_wait(&ring,
						 static_cast<unsigned>(n));
			struct io_uring_cqe *cqe;
			unsigned head, k = 0;
			io_uring_for_each_cqe(&ring, head, cqe)
			{
				if (cqe->res > 0)
					++sent;
				++k;
			}
			io_uring_cq_advance(&ring, k);
			if (n == BATCH)
				continue;
		}
		/* Sleep until the next due millisecond. */
		int64_t next_ns = due[cursor] * 1000000;
		struct timespec ts = {next_ns / 1000000000,
				      next_ns % 1000000000};
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
		now = mono_ns() / 1000000;
	}
	double cpu = cpu_s() - cpu0;
	std::printf("sent %llu cpu %.3f s per_packet_us %.2f\n",
		    static_cast<unsigned long long>(sent), cpu,
		    sent ? cpu * 1e6 / static_cast<double>(sent) : 0.0);
	if (uring)
		io_uring_queue_exit(&ring);
	for (int f : fd)
		close(f);
	if (ep >= 0)
		close(ep);
	return 0;
}

} /* namespace */

int main(int argc, char **argv)
{
	if (argc == 6 && !std::strcmp(argv[1], "gen"))
		return gen(argv[2], std::atof(argv[3]), std::atoi(argv[4]),
			   std::atoi(argv[5]));
	if (argc == 5 && !std::strcmp(argv[1], "bare"))
		return bare(std::atoi(argv[2]), std::atoi(argv[3]),
			    std::atof(argv[4]));
	if (argc == 5 && !std::strcmp(argv[1], "bare-batch"))
		return bare_batch(std::atoi(argv[2]), std::atoi(argv[3]),
				  std::atof(argv[4]));
	if (argc >= 6 && argc <= 8 && !std::strcmp(argv[1], "pace")) {
		bool poll = false, pacer = false, known = true;
		for (int i = 6; i < argc; ++i) {
			if (!std::strcmp(argv[i], "epoll"))
				poll = true;
			else if (!std::strcmp(argv[i], "pacer"))
				pacer = true;
			else
				known = false;
		}
		if (known) {
			if (pacer)
				pacer_sched();
			return pace(std::atoi(argv[2]), std::atoi(argv[3]),
				    std::atof(argv[4]),
				    !std::strcmp(argv[5], "uring"), poll);
		}
	}
	std::fprintf(stderr,
		     "usage: relay_load gen PAIRS_FILE SECONDS PT_A PT_B\n"
		     "       relay_load bare PAIRS BASE_PORT SECONDS\n"
		     "       relay_load bare-batch PAIRS BASE_PORT SECONDS\n"
		     "       relay_load pace STREAMS DST_PORT SECONDS "
		     "sendto|uring [epoll] [pacer]\n");
	return 2;
}
