/* A TCP server on 127.0.0.1 for unit tests: one thread, one connection at a
 * time, each handed to the test's handler. */
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <thread>

namespace testsrv
{

/* Reads until the peer half-closes, the stop pipe fires, or max bytes. */
inline std::string read_all(int fd, int stop_fd, size_t max = 1 << 20)
{
	std::string got;
	char buf[4096];
	while (got.size() < max) {
		struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
		if (poll(p, 2, -1) < 0 || p[1].revents)
			break;
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

/* Reads the request, then answers nothing until the server stops. */
inline void hold(int fd, int stop_fd)
{
	read_all(fd, stop_fd);
	struct pollfd p = {stop_fd, POLLIN, 0};
	while (poll(&p, 1, -1) < 0 && errno == EINTR)
		;
}

inline void write_all(int fd, const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		ssize_t n =
			send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			return;
		off += static_cast<size_t>(n);
	}
}

class server
{
public:
	/* handler(connection fd, stop fd); the server closes the connection
	 * afterwards. backlog 0 lets a test fill the accept queue. */
	explicit server(std::function<void(int, int)> handler,
			bool accept_connections = true, int backlog = 16)
	    : handler_(std::move(handler))
	{
		lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		EXPECT_GE(lfd_, 0);
		int on = 1;
		setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a),
			       sizeof(a)),
			  0);
		EXPECT_EQ(listen(lfd_, backlog), 0);
		socklen_t len = sizeof(a);
		getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
		port_ = ntohs(a.sin_port);
		EXPECT_EQ(pipe(stop_), 0);
		if (!accept_connections)
			return;
		/* Signals stay with the main thread. */
		sigset_t block, old;
		sigemptyset(&block);
		sigaddset(&block, SIGINT);
		sigaddset(&block, SIGTERM);
		sigaddset(&block, SIGALRM);
		pthread_sigmask(SIG_BLOCK, &block, &old);
		thread_ = std::thread([this] { run(); });
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
	}
	~server()
	{
		if (write(stop_[1], "x", 1) != 1)
			ADD_FAILURE() << "cannot stop the test server";
		if (thread_.joinable())
			thread_.join();
		close(lfd_);
		close(stop_[0]);
		close(stop_[1]);
	}
	server(const server &) = delete;
	server &operator=(const server &) = delete;

	int port() const { return port_; }
	int listen_fd() const { return lfd_; }

private:
	void run()
	{
		for (;;) {
			struct pollfd p[2] = {{lfd_, POLLIN, 0},
					      {stop_[0], POLLIN, 0}};
			if (poll(p, 2, -1) < 0 || p[1].revents)
				return;
			int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			handler_(fd, stop_[0]);
			close(fd);
		}
	}

	std::function<void(int, int)> handler_;
	int lfd_ = -1;
	int stop_[2] = {-1, -1};
	int port_ = 0;
	std::thread thread_;
};

/* A loopback port that nothing listens on (bound, then released). */
inline int dead_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
	socklen_t len = sizeof(a);
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	close(fd);
	return ntohs(a.sin_port);
}

} /* namespace testsrv */
