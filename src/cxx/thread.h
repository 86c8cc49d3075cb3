/* Threads that never take the process's termination signals. */
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace cxx {

/*
 * libre's loop reports SIGINT, SIGTERM and SIGALRM in the context of the
 * thread that receives them, and termination must run on the main thread.
 * A new thread inherits its creator's signal mask, so block the three while
 * creating it. Returns false when the thread could not be started.
 */
template <typename F>
bool start_thread(std::thread &t, F &&f) noexcept
{
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGINT);
	sigaddset(&block, SIGTERM);
	sigaddset(&block, SIGALRM);
	pthread_sigmask(SIG_BLOCK, &block, &old);
	bool ok = true;
	try {
		t = std::thread(std::forward<F>(f));
	} catch (...) {
		ok = false;
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return ok;
}

} /* namespace cxx */
