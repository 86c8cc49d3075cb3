/*
 * A redis-server of a test's own on a free loopback port, in a temporary
 * directory, persisting nothing. Stopped (and its directory removed) when
 * the object goes; only the process it started is signalled.
 */
#pragma once

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

/* Construction only picks a directory and a port; start() forks the child and polls ping() until
   it answers, and stop() signals and reaps it. pid_ links them: in the test's process it is above
   zero while a child is owned and -1 otherwise. The port stays the same for the object's life, so
   a stopped server can be started again where its clients expect it. */
class redis_server
{
public:
	redis_server()
	{
		char tmpl[] = "/tmp/redis-test-XXXXXX";
		const char *d = mkdtemp(tmpl);
		dir_ = d ? d : "";
		port_ = free_port();
	}
	~redis_server()
	{
		stop();
		std::error_code ec;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ec);
	}
	redis_server(const redis_server &) = delete;
	redis_server &operator=(const redis_server &) = delete;

	int port() const { return port_; }

	/* Starts the server and waits until it answers PING (5 s at most). */
	bool start()
	{
		/* A start() that ran out of time leaves pid_ set, so another start() is refused until
		   stop() has reaped that child. */
		if (dir_.empty() || pid_ > 0)
			return false;
		const std::string port = std::to_string(port_);
		const std::string log = dir_ + "/redis.log";
		pid_ = fork();
		if (pid_ == 0) {
			execlp("redis-server", "redis-server", "--port",
			       port.c_str(), "--bind", "127.0.0.1", "--save",
			       "", "--appendonly", "no", "--dir", dir_.c_str(),
			       "--logfile", log.c_str(), "--daemonize", "no",
			       (char *)nullptr);
			/* Reached only if execlp() fails; _exit() skips the exit handlers and stdio buffers
			   copied from the test process. */
			_exit(127);
		}
		if (pid_ < 0)
			return false;
		for (int i = 0; i < 100; ++i) {
			if (ping())
				return true;
			std::this_thread::sleep_for(
				std::chrono::milliseconds(50));
		}
		return false;
	}

	/* Holds the server still: it accepts but answers nothing. */
	void pause() { signal_(SIGSTOP); }
	void resume() { signal_(SIGCONT); }

	void stop()
	{
		/* SIGCONT comes first because a process held by pause() would not act on SIGTERM until
		   continued. */
		if (pid_ <= 0)
			return;
		::kill(pid_, SIGCONT);
		::kill(pid_, SIGTERM);
		int status = 0;
		for (int i = 0; i < 100; ++i) {
			if (waitpid(pid_, &status, WNOHANG) == pid_) {
				pid_ = -1;
				return;
			}
			std::this_thread::sleep_for(
				std::chrono::milliseconds(50));
		}
		::kill(pid_, SIGKILL);
		waitpid(pid_, &status, 0);
		pid_ = -1;
	}

	bool ping() const
	{
		/* 200000 microseconds, 0.2 s, for the connection and again for the reply, so a held server
		   gives false instead of blocking. */
		struct timeval tv = {0, 200000};
		redisContext *c =
			redisConnectWithTimeout("127.0.0.1", port_, tv);
		bool ok = false;
		if (c && !c->err) {
			redisSetTimeout(c, tv);
			auto *r = static_cast<redisReply *>(
				redisCommand(c, "PING"));
			ok = r && r->type == REDIS_REPLY_STATUS;
			if (r)
				freeReplyObject(r);
		}
		if (c)
			redisFree(c);
		return ok;
	}

private:
	void signal_(int sig)
	{
		if (pid_ > 0)
			::kill(pid_, sig);
	}

	/* Binds port 0 so that the kernel chooses, then reads the number back; 0 means failure. */
	static int free_port()
	{
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sa = {};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sa);
		int port = 0;
		if (fd >= 0 &&
		    bind(fd, reinterpret_cast<struct sockaddr *>(&sa),
			 sizeof(sa)) == 0 &&
		    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa),
				&len) == 0)
			port = ntohs(sa.sin_port);
		if (fd >= 0)
			close(fd);
		return port;
	}

	std::string dir_;
	int port_ = 0;
	pid_t pid_ = -1;
};
