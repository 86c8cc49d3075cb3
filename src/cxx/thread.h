/* Threads that never take the process's termination signals. */
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace cxx
{

/*
 * libre's loop reports SIGINT, SIGTERM and SIGALRM in the context of the
 * thread that receives them, and termination must run on the main thread.
 * A new thread inherits its creator's signal mask, so hold one of these
 * while creating any thread (ours, or one a library starts).
 */
class signal_block
{
public:
	signal_block() noexcept
	{
		sigset_t block;
		sigemptyset(&block);
		sigaddset(&block, SIGINT);
		sigaddset(&block, SIGTERM);
		sigaddset(&block, SIGALRM);
		pthread_sigmask(SIG_BLOCK, &block, &old_);
	}
	~signal_block() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
	signal_block(const signal_block &) = delete;
	signal_block &operator=(const signal_block &) = delete;

private:
	sigset_t old_;
};

/* Start a thread that never takes the termination signals; false when it
 * could not be started. */
template <typename F>
bool start_thread(std::thread &t, F &&f) noexcept
{
	signal_block blocked;
	try {
		t = std::thread(std::forward<F>(f));
	} catch (...) {
		return false;
	}
	return true;
}

} /* namespace cxx */
