/* Batched datagram sends: through io_uring and through its sendto
 * fallback, every datagram of a batch reaches its own destination from
 * its own socket, and each one's result is reported. */
#include <gtest/gtest.h>
#include <re.h>
#include <liburing.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "call/call_send.h"

namespace
{

int udp_bound(struct sa *addr)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	if (fd < 0 ||
	    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) ||
	    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len))
		return -1;
	sa_set_sa(addr, reinterpret_cast<struct sockaddr *>(&a));
	return fd;
}

/* Whether this kernel lets processes make an io_uring. */
bool uring_allowed()
{
	FILE *f = std::fopen("/proc/sys/kernel/io_uring_disabled", "r");
	if (!f)
		return false;
	int c = std::fgetc(f);
	std::fclose(f);
	return c == '0';
}

struct result {
	int err = -1;
	int calls = 0;
};

void done_handler(void *arg, int err)
{
	auto *r = static_cast<struct result *>(arg);
	r->err = err;
	++r->calls;
}

class send_batch_test : public testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		if (GetParam())
			unsetenv("VARNOCK_NO_IO_URING");
		else
			setenv("VARNOCK_NO_IO_URING", "1", 1);
	}
	void TearDown() override { unsetenv("VARNOCK_NO_IO_URING"); }
};

TEST_P(send_batch_test, each_datagram_from_its_socket_to_its_peer)
{
	enum { N = 5 };
	struct send_batch *b = nullptr;
	ASSERT_EQ(0, send_batch_alloc(&b, N));
	const bool uring = send_batch_uring(b);
	EXPECT_EQ(GetParam() && uring_allowed(), uring);
	int from[N], to[N];
	struct sa src[N], dst[N];
	std::string msg[N];
	struct result res[N];
	for (int i = 0; i < N; ++i) {
		from[i] = udp_bound(&src[i]);
		to[i] = udp_bound(&dst[i]);
		ASSERT_GE(from[i], 0);
		ASSERT_GE(to[i], 0);
		msg[i] = "datagram " + std::to_string(i);
	}
	/* The third goes from a socket that is closed already. */
	close(from[2]);
	for (int i = 0; i < N; ++i)
		ASSERT_TRUE(send_batch_add(b, from[i], &dst[i], msg[i].data(),
					   msg[i].size(), &res[i]));
	EXPECT_FALSE(send_batch_add(b, from[0], &dst[0], "x", 1, nullptr));
	EXPECT_EQ(size_t{N}, send_batch_count(b));
	EXPECT_EQ(size_t{N - 1}, send_batch_flush(b, done_handler));
	EXPECT_EQ(size_t{0}, send_batch_count(b));
	for (int i = 0; i < N; ++i) {
		EXPECT_EQ(1, res[i].calls) << i;
		if (i == 2) {
			EXPECT_EQ(EBADF, res[i].err);
			continue;
		}
		EXPECT_EQ(0, res[i].err) << i;
		char buf[64];
		struct sockaddr_in peer;
		socklen_t len = sizeof(peer);
		ssize_t n = recvfrom(
			to[i], buf, sizeof(buf), MSG_DONTWAIT,
			reinterpret_cast<struct sockaddr *>(&peer), &len);
		ASSERT_EQ(static_cast<ssize_t>(msg[i].size()), n) << i;
		EXPECT_EQ(msg[i], std::string(buf, static_cast<size_t>(n)));
		struct sa got;
		sa_set_sa(&got, reinterpret_cast<struct sockaddr *>(&peer));
		EXPECT_TRUE(sa_cmp(&got, &src[i], SA_ALL)) << i;
	}
	/* Empty again, the batch takes the next round. */
	ASSERT_TRUE(send_batch_add(b, from[0], &dst[0], "again", 5, &res[0]));
	EXPECT_EQ(size_t{1}, send_batch_flush(b, done_handler));
	for (int i = 0; i < N; ++i) {
		if (i != 2)
			close(from[i]);
		close(to[i]);
	}
	mem_deref(b);
}

INSTANTIATE_TEST_SUITE_P(sends, send_batch_test, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &p) {
				 return std::string(p.param ? "io_uring"
							    : "sendto");
			 });

} /* namespace */

namespace
{

int busy_calls; /* submissions the fake below answered */

/* A kernel that stays busy: nothing is submitted, every time. The real
 * submission after 100 answers lets a send that never gives up end. */
int busy_submit(struct io_uring *ring, unsigned wait_nr)
{
	if (++busy_calls <= 100)
		return -EAGAIN;
	send_batch_set_submit(nullptr);
	return io_uring_submit_and_wait(ring, wait_nr);
}

/* A ring that keeps answering "try again" is given up after a few tries:
 * the batch goes out by sendto, each datagram once, and later batches
 * too. */
TEST(send_batch_busy, gives_up_on_the_ring_and_sends_anyway)
{
	unsetenv("VARNOCK_NO_IO_URING");
	if (!uring_allowed())
		GTEST_SKIP() << "io_uring is disabled here";
	enum { N = 3 };
	struct send_batch *b = nullptr;
	ASSERT_EQ(0, send_batch_alloc(&b, N));
	ASSERT_TRUE(send_batch_uring(b));
	int from[N], to[N];
	struct sa src[N], dst[N];
	struct result res[N];
	for (int i = 0; i < N; ++i) {
		from[i] = udp_bound(&src[i]);
		to[i] = udp_bound(&dst[i]);
		ASSERT_GE(from[i], 0);
		ASSERT_GE(to[i], 0);
		ASSERT_TRUE(send_batch_add(b, from[i], &dst[i], "busy", 4,
					   &res[i]));
	}
	busy_calls = 0;
	send_batch_set_submit(busy_submit);
	EXPECT_EQ(size_t{N}, send_batch_flush(b, done_handler));
	send_batch_set_submit(nullptr);
	EXPECT_LE(busy_calls, 10);
	EXPECT_FALSE(send_batch_uring(b));
	for (int i = 0; i < N; ++i) {
		EXPECT_EQ(1, res[i].calls) << i;
		EXPECT_EQ(0, res[i].err) << i;
		char buf[16];
		EXPECT_EQ(4, recv(to[i], buf, sizeof(buf), MSG_DONTWAIT)) << i;
		EXPECT_EQ(-1, recv(to[i], buf, sizeof(buf), MSG_DONTWAIT))
			<< i << ": sent twice";
	}
	ASSERT_TRUE(send_batch_add(b, from[0], &dst[0], "next", 4, &res[0]));
	ASSERT_TRUE(send_batch_add(b, from[1], &dst[1], "next", 4, &res[1]));
	EXPECT_EQ(size_t{2}, send_batch_flush(b, done_handler));
	for (int i = 0; i < N; ++i) {
		close(from[i]);
		close(to[i]);
	}
	mem_deref(b);
}

} /* namespace */
