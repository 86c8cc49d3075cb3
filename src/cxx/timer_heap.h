/*
 * A min-heap of libre timers, ordered by expiry and then by start order,
 * which is the order libre's sorted list gives them. Start and cancel cost
 * O(log n) instead of a walk of the list: a busy switch keeps tens of
 * thousands of transaction, call and channel timers, and every short timer
 * started used to walk past all the longer ones.
 *
 * A timer in a heap keeps its position (plus one) in le.prev and its heap's
 * list in le.list; nothing else reads those fields while the heap owns the
 * timers. Not thread-safe: like libre's list, a heap belongs to one loop.
 */
#pragma once

#include <re.h>

#include <cstdint>
#include <vector>

namespace cxx
{

class timer_heap
{
public:
	size_t size() const noexcept { return heap_.size(); }
	bool empty() const noexcept { return heap_.empty(); }

	/* The earliest timer, or none. */
	struct tmr *top() const noexcept
	{
		return heap_.empty() ? nullptr : heap_.front().t;
	}

	/* Add a timer whose jfs is set and which is in no heap. */
	void push(struct tmr *t)
	{
		heap_.push_back({t->jfs, seq_++, t});
		set_pos(heap_.size() - 1);
		up(heap_.size() - 1);
	}

	/* Take a timer out of this heap; nothing if it is not in it. */
	void remove(struct tmr *t) noexcept
	{
		size_t i = pos(t);
		if (i >= heap_.size() || heap_[i].t != t)
			return;
		t->le.prev = nullptr;
		size_t last = heap_.size() - 1;
		if (i != last) {
			heap_[i] = heap_[last];
			set_pos(i);
		}
		heap_.pop_back();
		if (i < heap_.size()) {
			up(i);
			down(i);
		}
	}

	/* The time of the earliest timer; only when not empty. */
	uint64_t first_jfs() const noexcept { return heap_.front().jfs; }

private:
	struct entry {
		uint64_t jfs;
		uint64_t seq; /* start order among equal times */
		struct tmr *t;
	};

	static bool before(const entry &a, const entry &b) noexcept
	{
		return a.jfs < b.jfs || (a.jfs == b.jfs && a.seq < b.seq);
	}

	static size_t pos(const struct tmr *t) noexcept
	{
		return reinterpret_cast<uintptr_t>(t->le.prev) - 1;
	}

	void set_pos(size_t i) noexcept
	{
		heap_[i].t->le.prev = reinterpret_cast<struct le *>(i + 1);
	}

	void up(size_t i) noexcept
	{
		entry e = heap_[i];
		while (i > 0) {
			size_t parent = (i - 1) / 2;
			if (!before(e, heap_[parent]))
				break;
			heap_[i] = heap_[parent];
			set_pos(i);
			i = parent;
		}
		heap_[i] = e;
		set_pos(i);
	}

	void down(size_t i) noexcept
	{
		const size_t n = heap_.size();
		entry e = heap_[i];
		for (;;) {
			size_t c = 2 * i + 1;
			if (c >= n)
				break;
			if (c + 1 < n && before(heap_[c + 1], heap_[c]))
				++c;
			if (!before(heap_[c], e))
				break;
			heap_[i] = heap_[c];
			set_pos(i);
			i = c;
		}
		heap_[i] = e;
		set_pos(i);
	}

	std::vector<entry> heap_;
	uint64_t seq_ = 0;
};

} /* namespace cxx */
