/*
 * libre timers in a deadline heap, ordered by expiry and then by start
 * order, which is the order libre's sorted list gives them. Start and
 * cancel cost O(log n) instead of a walk of the list: a busy switch keeps
 * tens of thousands of transaction, call and channel timers, and every
 * short timer started used to walk past all the longer ones.
 *
 * A timer in a heap keeps its place (plus one, so that a zeroed timer is
 * in none) in le.prev; nothing else reads that field while the heap owns
 * the timers. Not thread-safe: like libre's list, a heap belongs to one
 * loop.
 */
#pragma once

#include <re.h>

#include <cstdint>

#include "cxx/deadline_heap.h"

namespace cxx
{

struct tmr_place {
	static size_t get(const struct tmr *t) noexcept
	{
		return reinterpret_cast<uintptr_t>(t->le.prev) - 1;
	}
	static void set(struct tmr *t, size_t i) noexcept
	{
		t->le.prev = reinterpret_cast<struct le *>(i + 1);
	}
};

using timer_heap = deadline_heap<struct tmr, tmr_place>;

} /* namespace cxx */
