/*
 * A minimal stand-in for libsocket's IPv4 stream socket functions.
 * Name resolution goes through the system resolver (getaddrinfo), whose
 * own retry limits bound it; connecting can be bounded by a time limit.
 */
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "script/libsocket.h"

/* Non-blocking connect, then wait for it until the deadline. */
static int connect_until(int fd, const struct addrinfo *ai,
			 std::chrono::steady_clock::time_point deadline,
			 bool limited)
{
	int fl = fcntl(fd, F_GETFL);
	if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
		return -1;
	if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
		if (errno != EINPROGRESS)
			return -1;
		for (;;) {
			int wait_ms = -1;
			if (limited) {
				auto left = std::chrono::duration_cast<
					std::chrono::milliseconds>(
					deadline -
					std::chrono::steady_clock::now());
				if (left.count() <= 0)
					return -1; /* timed out */
				wait_ms = static_cast<int>(left.count());
			}
			struct pollfd pfd = {fd, POLLOUT, 0};
			int n = poll(&pfd, 1, wait_ms);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return -1;
			break;
		}
		int soerr = 0;
		socklen_t len = sizeof(soerr);
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 ||
		    soerr)
			return -1;
	}
	return fcntl(fd, F_SETFL, fl) < 0 ? -1 : 0;
}

int create_inet_stream_socket_timeout(const char *host, const char *service,
				      char proto_osi3, int flags,
				      unsigned timeout_ms)
{
	if (!host || !service || proto_osi3 != LIBSOCKET_IPv4 || flags)
		return -1;

	const bool limited = timeout_ms > 0;
	const auto deadline = std::chrono::steady_clock::now() +
			      std::chrono::milliseconds(timeout_ms);

	struct addrinfo hints = {};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *res = nullptr;
	if (getaddrinfo(host, service, &hints, &res) || !res)
		return -1;

	int sfd = -1;
	for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
		int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
				ai->ai_protocol);
		if (fd < 0)
			continue;
		if (connect_until(fd, ai, deadline, limited) == 0) {
			sfd = fd;
			break;
		}
		close(fd);
	}
	freeaddrinfo(res);
	return sfd;
}

int create_inet_stream_socket(const char *host, const char *service,
			      char proto_osi3, int flags)
{
	return create_inet_stream_socket_timeout(host, service, proto_osi3,
						 flags, 0);
}

int shutdown_inet_stream_socket(int sfd, int method)
{
	int how;
	switch (method) {
	case LIBSOCKET_READ:
		how = SHUT_RD;
		break;
	case LIBSOCKET_WRITE:
		how = SHUT_WR;
		break;
	case LIBSOCKET_READ | LIBSOCKET_WRITE:
		how = SHUT_RDWR;
		break;
	default:
		return -1;
	}
	return shutdown(sfd, how) < 0 ? -1 : 0;
}

int destroy_inet_socket(int sfd)
{
	if (sfd < 0)
		return -1;
	return close(sfd) < 0 ? -1 : 0;
}
