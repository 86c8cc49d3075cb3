/*
 * A TCP proxy of a test's own on a free loopback port, in front of a
 * server on another: what the client sends goes on at once, and what the
 * server answers goes back at once, or, while dripping, one byte every
 * DRIP_MS. Each accepted client gets its own connection to the server;
 * a side that closes closes the pair. Stopped, and every socket closed,
 * when the object goes.
 */
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

class drip_proxy
{
public:
	static constexpr int DRIP_MS = 200;

	explicit drip_proxy(int server_port) : server_port_(server_port)
	{
		listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sa = loopback(0);
		socklen_t len = sizeof(sa);
		if (listen_fd_ < 0 || pipe(stop_) != 0 ||
		    bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&sa),
			 sizeof(sa)) != 0 ||
		    listen(listen_fd_, 16) != 0 ||
		    getsockname(listen_fd_,
				reinterpret_cast<struct sockaddr *>(&sa),
				&len) != 0)
			return;
		port_ = ntohs(sa.sin_port);
		thread_ = std::thread([this] { loop(); });
	}
	~drip_proxy()
	{
		if (thread_.joinable()) {
			const char c = 0;
			(void)!write(stop_[1], &c, 1);
			thread_.join();
		}
		for (const link &l : links_) {
			close(l.client);
			close(l.server);
		}
		for (int fd : {listen_fd_, stop_[0], stop_[1]})
			if (fd >= 0)
				close(fd);
	}
	drip_proxy(const drip_proxy &) = delete;
	drip_proxy &operator=(const drip_proxy &) = delete;

	/* 0 when the proxy could not be set up. */
	int port() const { return port_; }
	void drip(bool on) { drip_ = on; }
	/* Clients accepted so far. */
	unsigned accepted() const { return accepted_; }

private:
	struct link {
		int client, server;
		std::string to_client; /* from the server, not yet sent on */
	};

	static struct sockaddr_in loopback(int port)
	{
		struct sockaddr_in sa = {};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sa.sin_port = htons(static_cast<uint16_t>(port));
		return sa;
	}

	void accept_one()
	{
		const int c = accept(listen_fd_, nullptr, nullptr);
		if (c < 0)
			return;
		const int s = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sa = loopback(server_port_);
		if (s < 0 ||
		    connect(s, reinterpret_cast<struct sockaddr *>(&sa),
			    sizeof(sa)) != 0) {
			close(c);
			if (s >= 0)
				close(s);
			return;
		}
		links_.push_back({c, s, {}});
		++accepted_;
	}

	/* Moves what is readable on from to, or into *held when given:
	 * false when from closed or a socket failed. */
	static bool pass(int from, int to, std::string *held)
	{
		char buf[4096];
		const ssize_t n = read(from, buf, sizeof(buf));
		if (n <= 0)
			return false;
		if (held) {
			held->append(buf, static_cast<size_t>(n));
			return true;
		}
		return send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) ==
		       n;
	}

	/* Sends held bytes on: all of them, or one while dripping and its
	 * time has come. False when the client is gone. */
	bool flush(link &l, std::chrono::steady_clock::time_point now)
	{
		if (l.to_client.empty())
			return true;
		size_t n = l.to_client.size();
		if (drip_) {
			if (now < next_drip_)
				return true;
			n = 1;
			next_drip_ = now + std::chrono::milliseconds(DRIP_MS);
		}
		if (send(l.client, l.to_client.data(), n, MSG_NOSIGNAL) !=
		    static_cast<ssize_t>(n))
			return false;
		l.to_client.erase(0, n);
		return true;
	}

	void loop()
	{
		using clock = std::chrono::steady_clock;
		for (;;) {
			std::vector<struct pollfd> fds = {
				{stop_[0], POLLIN, 0},
				{listen_fd_, POLLIN, 0}};
			for (const link &l : links_) {
				fds.push_back({l.client, POLLIN, 0});
				fds.push_back({l.server, POLLIN, 0});
			}
			if (poll(fds.data(), fds.size(), DRIP_MS / 4) < 0)
				continue;
			if (fds[0].revents)
				return;
			const auto now = clock::now();
			std::vector<link> kept;
			for (size_t i = 0; i < links_.size(); ++i) {
				link &l = links_[i];
				const short from_client =
					fds[2 + 2 * i].revents;
				const short from_server =
					fds[3 + 2 * i].revents;
				bool ok = true;
				if (from_client)
					ok = pass(l.client, l.server, nullptr);
				if (ok && from_server)
					ok = pass(l.server, l.client,
						  &l.to_client);
				if (ok)
					ok = flush(l, now);
				if (ok) {
					kept.push_back(std::move(l));
				} else {
					close(l.client);
					close(l.server);
				}
			}
			links_ = std::move(kept);
			if (fds[1].revents & POLLIN)
				accept_one();
		}
	}

	int server_port_;
	int port_ = 0;
	int listen_fd_ = -1;
	int stop_[2] = {-1, -1};
	std::atomic<bool> drip_{false};
	std::atomic<unsigned> accepted_{0};
	std::chrono::steady_clock::time_point next_drip_{};
	std::vector<link> links_; /* of the proxy's thread */
	std::thread thread_;
};
