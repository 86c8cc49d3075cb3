/*
 * Repeated warnings of one kind, as a flood of bad packets brings them:
 * the first of each window is logged, the rest are counted, and the count
 * is told with the next line logged (or by a flush once the window is
 * over). One instance per kind of line; safe from any thread.
 */
#pragma once

#include <cstdint>
#include <mutex>

namespace cxx
{

class log_limit
{
public:
	explicit log_limit(uint64_t window_ms = 10000) : window_(window_ms) {}

	/* True when this occurrence is to be logged; *held is then the
	 * number held back since the last one logged. */
	bool pass(uint64_t now_ms, unsigned *held)
	{
		std::scoped_lock lk(mu_);
		if (started_ && now_ms - start_ < window_) {
			++held_;
			return false;
		}
		started_ = true;
		start_ = now_ms;
		*held = held_;
		held_ = 0;
		return true;
	}

	/* The number held back in a window that is over, then none. */
	unsigned flush(uint64_t now_ms)
	{
		std::scoped_lock lk(mu_);
		if (!held_ || now_ms - start_ < window_)
			return 0;
		unsigned n = held_;
		held_ = 0;
		started_ = false;
		return n;
	}

private:
	std::mutex mu_;
	uint64_t window_;
	uint64_t start_ = 0;
	unsigned held_ = 0;
	bool started_ = false;
};

} /* namespace cxx */
