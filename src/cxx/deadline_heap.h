/*
 * A binary min-heap of items by due time, each item knowing its own place
 * so that it can leave from anywhere in O(log n). The pacing threads keep
 * their plays in one; the earliest due time is always at the top.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace cxx
{

/* Slot is the item's member that holds its index here, npos when out. */
template <typename T, size_t T::*Slot>
class deadline_heap
{
public:
	static constexpr size_t npos = static_cast<size_t>(-1);

	bool empty() const noexcept { return v_.empty(); }
	size_t size() const noexcept { return v_.size(); }
	/* The earliest due time; the heap must not be empty. */
	uint64_t top_due() const noexcept { return v_.front().due; }
	T *top() const noexcept { return v_.front().item; }
	static bool contains(const T *item) noexcept
	{
		return item->*Slot != npos;
	}

	/* Room for n more items: push never allocates while it lasts. */
	void reserve_more(size_t n) { v_.reserve(v_.size() + n); }

	/* Add an item that is not in a heap; may throw std::bad_alloc, but
	 * not when room was reserved. */
	void push(T *item, uint64_t due)
	{
		v_.push_back({due, item});
		up(v_.size() - 1);
	}

	/* Take the earliest item out; the heap must not be empty. */
	T *pop() noexcept
	{
		T *item = v_.front().item;
		take(0);
		return item;
	}

	/* Take an item out of the heap, wherever it is; false if not in. */
	bool remove(T *item) noexcept
	{
		if (!contains(item))
			return false;
		take(item->*Slot);
		return true;
	}

private:
	struct entry {
		uint64_t due;
		T *item;
	};

	void place(size_t i, entry e) noexcept
	{
		v_[i] = e;
		e.item->*Slot = i;
	}

	void take(size_t i) noexcept
	{
		v_[i].item->*Slot = npos;
		entry last = v_.back();
		v_.pop_back();
		if (i == v_.size())
			return;
		place(i, last);
		if (i > 0 && v_[(i - 1) / 2].due > last.due)
			up(i);
		else
			down(i);
	}

	void up(size_t i) noexcept
	{
		entry e = v_[i];
		while (i > 0) {
			size_t parent = (i - 1) / 2;
			if (v_[parent].due <= e.due)
				break;
			place(i, v_[parent]);
			i = parent;
		}
		place(i, e);
	}

	void down(size_t i) noexcept
	{
		entry e = v_[i];
		const size_t n = v_.size();
		for (;;) {
			size_t child = 2 * i + 1;
			if (child >= n)
				break;
			if (child + 1 < n && v_[child + 1].due < v_[child].due)
				++child;
			if (v_[child].due >= e.due)
				break;
			place(i, v_[child]);
			i = child;
		}
		place(i, e);
	}

	std::vector<entry> v_;
};

} /* namespace cxx */
