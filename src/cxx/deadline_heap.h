/*
 * A binary min-heap of items by due time, each item knowing its own place
 * so that it can leave from anywhere in O(log n). Items due at the same
 * time come out in the order they went in. The pacing threads keep their
 * plays in one; each loop keeps its timers in one (see timer_heap.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace cxx
{

/* Where an item keeps its place in a heap: Place::get gives npos when the
 * item is in none, Place::set stores a place (npos when it leaves). */
template <typename T, size_t T::*Slot>
struct member_place {
	static size_t get(const T *item) noexcept { return item->*Slot; }
	static void set(T *item, size_t i) noexcept { item->*Slot = i; }
};

template <typename T, typename Place>
class deadline_heap
{
public:
	static constexpr size_t npos = static_cast<size_t>(-1);

	bool empty() const noexcept { return v_.empty(); }
	size_t size() const noexcept { return v_.size(); }
	/* The earliest due time; the heap must not be empty. */
	uint64_t top_due() const noexcept { return v_.front().due; }
	/* The earliest item, or none. */
	T *top() const noexcept
	{
		return v_.empty() ? nullptr : v_.front().item;
	}
	static bool contains(const T *item) noexcept
	{
		return Place::get(item) != npos;
	}

	/* Room for n more items: push never allocates while it lasts. */
	void reserve_more(size_t n) { v_.reserve(v_.size() + n); }

	/* Add an item that is not in a heap; may throw std::bad_alloc, but
	 * not when room was reserved. */
	void push(T *item, uint64_t due)
	{
		v_.push_back({due, seq_++, item});
		up(v_.size() - 1);
	}

	/* Take the earliest item out; the heap must not be empty. */
	T *pop() noexcept
	{
		T *item = v_.front().item;
		take(0);
		return item;
	}

	/* Take an item out of this heap, wherever it is; false if it is not
	 * in it. */
	bool remove(T *item) noexcept
	{
		size_t i = Place::get(item);
		if (i >= v_.size() || v_[i].item != item)
			return false;
		take(i);
		return true;
	}

private:
	struct entry {
		uint64_t due;
		uint64_t seq; /* order of entry among equal due times */
		T *item;
	};

	static bool before(const entry &a, const entry &b) noexcept
	{
		return a.due < b.due || (a.due == b.due && a.seq < b.seq);
	}

	void place(size_t i, entry e) noexcept
	{
		v_[i] = e;
		Place::set(e.item, i);
	}

	void take(size_t i) noexcept
	{
		Place::set(v_[i].item, npos);
		entry last = v_.back();
		v_.pop_back();
		if (i == v_.size())
			return;
		place(i, last);
		if (i > 0 && before(last, v_[(i - 1) / 2]))
			up(i);
		else
			down(i);
	}

	void up(size_t i) noexcept
	{
		entry e = v_[i];
		while (i > 0) {
			size_t parent = (i - 1) / 2;
			if (!before(e, v_[parent]))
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
			if (child + 1 < n && before(v_[child + 1], v_[child]))
				++child;
			if (!before(v_[child], e))
				break;
			place(i, v_[child]);
			i = child;
		}
		place(i, e);
	}

	std::vector<entry> v_;
	uint64_t seq_ = 0;
};

} /* namespace cxx */
