/* The pacing threads' heap of plays by due time, against a sorted model
 * under random joins, departures and re-schedules. */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>
#include "cxx/deadline_heap.h"

namespace
{

struct item {
	int id = 0;
	size_t slot = SIZE_MAX;
};

using heap = cxx::deadline_heap<item, cxx::member_place<item, &item::slot>>;

TEST(deadline_heap, pops_in_due_order_and_tracks_membership)
{
	std::vector<item> items(6);
	heap h;
	const uint64_t due[] = {40, 20, 60, 20, 0, 50};
	for (size_t i = 0; i < items.size(); ++i) {
		items[i].id = static_cast<int>(i);
		h.push(&items[i], due[i]);
	}
	EXPECT_TRUE(h.remove(&items[5]));
	EXPECT_FALSE(h.remove(&items[5]));
	EXPECT_FALSE(heap::contains(&items[5]));
	std::vector<uint64_t> order;
	while (!h.empty()) {
		order.push_back(h.top_due());
		item *it = h.pop();
		EXPECT_FALSE(heap::contains(it));
		EXPECT_EQ(due[it->id], order.back());
	}
	EXPECT_EQ(order, (std::vector<uint64_t>{0, 20, 20, 40, 60}));
}

TEST(deadline_heap, matches_a_sorted_model)
{
	std::mt19937 rng(7);
	std::vector<item> items(300);
	for (size_t i = 0; i < items.size(); ++i)
		items[i].id = static_cast<int>(i);
	heap h;
	std::set<std::pair<uint64_t, int>> model;
	std::vector<uint64_t> due_of(items.size());
	uint64_t now = 0;

	for (int step = 0; step < 20000; ++step) {
		item &it = items[rng() % items.size()];
		switch (rng() % 3) {
		case 0: /* join, or leave when already in */
			if (heap::contains(&it)) {
				ASSERT_TRUE(h.remove(&it));
				model.erase({due_of[it.id], it.id});
			} else {
				due_of[it.id] = now + rng() % 40;
				h.reserve_more(1);
				h.push(&it, due_of[it.id]);
				model.insert({due_of[it.id], it.id});
			}
			break;
		default: /* the earliest is sent and comes back later */
			if (h.empty())
				break;
			ASSERT_EQ(h.top_due(), model.begin()->first);
			now = h.top_due();
			item *top = h.pop();
			ASSERT_EQ(due_of[top->id], now);
			model.erase({now, top->id});
			due_of[top->id] = now + 20;
			h.push(top, due_of[top->id]);
			model.insert({due_of[top->id], top->id});
			break;
		}
		ASSERT_EQ(h.size(), model.size());
		if (!h.empty()) {
			ASSERT_EQ(h.top_due(), model.begin()->first);
		}
	}
	/* Every slot names the item's real place: all of them leave. */
	for (auto &it : items) {
		if (heap::contains(&it)) {
			ASSERT_TRUE(h.remove(&it));
		}
	}
	EXPECT_TRUE(h.empty());
}

} /* namespace */
