/* The timer heap against a plain ordered reference: pops come out by
 * expiry and, for equal expiry, in start order; removal from anywhere keeps
 * the order of the rest. */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cxx/timer_heap.h"

namespace
{

TEST(TimerHeap, MatchesOrderedReference)
{
	std::mt19937 rng(7);
	std::vector<struct tmr> timers(2000); /* never grows */
	std::vector<struct tmr *> in_heap;
	std::vector<size_t> start_no(timers.size());
	size_t starts = 0;
	cxx::timer_heap h;

	auto pop_ref = [&](struct tmr *t) {
		auto it = std::find(in_heap.begin(), in_heap.end(), t);
		ASSERT_NE(it, in_heap.end());
		in_heap.erase(it);
	};
	for (int round = 0; round < 20000; ++round) {
		int op = static_cast<int>(rng() % 10);
		if (op < 5 || in_heap.empty()) {
			/* Start a timer that is not running; few distinct
			 * times, so that ties are common. */
			struct tmr &t = timers[rng() % timers.size()];
			if (std::find(in_heap.begin(), in_heap.end(), &t) !=
			    in_heap.end())
				continue;
			t.jfs = rng() % 50;
			start_no[&t - &timers[0]] = starts++;
			h.push(&t, t.jfs);
			in_heap.push_back(&t);
		} else if (op < 8) {
			struct tmr *t = in_heap[rng() % in_heap.size()];
			h.remove(t);
			pop_ref(t);
		} else {
			/* The earliest by (jfs, start order). */
			struct tmr *want = *std::min_element(
				in_heap.begin(), in_heap.end(),
				[&](struct tmr *a, struct tmr *b) {
					size_t na = start_no[a - &timers[0]];
					size_t nb = start_no[b - &timers[0]];
					return a->jfs < b->jfs ||
					       (a->jfs == b->jfs && na < nb);
				});
			ASSERT_EQ(want, h.top());
			EXPECT_EQ(want->jfs, h.top_due());
			h.remove(want);
			pop_ref(want);
		}
		ASSERT_EQ(in_heap.size(), h.size());
	}
}

TEST(TimerHeap, RemovingAStrangerChangesNothing)
{
	struct tmr a {
	}, b{}, stranger{};
	a.jfs = 5;
	b.jfs = 3;
	cxx::timer_heap h;
	h.push(&a, a.jfs);
	h.push(&b, b.jfs);
	h.remove(&stranger);
	EXPECT_EQ(2u, h.size());
	EXPECT_EQ(&b, h.top());
	h.remove(&b);
	h.remove(&b);
	EXPECT_EQ(&a, h.top());
	h.remove(&a);
	EXPECT_TRUE(h.empty());
	EXPECT_EQ(nullptr, h.top());
}

} /* namespace */
