/* In-process store, inside: the index that finds an entry by its key. */
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

/*
 * Key index: open addressing with linear probing over a power-of-two
 * table kept at most half full. A lookup reads one slot run and the entry
 * it names; the stored hash spares the entries of other keys. Entry is the
 * store's entry: its key (key, key_len) and the key's hash (hash).
 */
template <typename Entry>
class memstore_key_index
{
public:
	Entry *find(std::string_view key, size_t hash) const
	{
		if (slots_.empty())
			return nullptr;
		for (size_t i = hash & mask();; i = (i + 1) & mask()) {
			const slot &sl = slots_[i];
			if (!sl.e)
				return nullptr;
			if (sl.hash == hash &&
			    std::string_view(sl.e->key, sl.e->key_len) == key)
				return sl.e;
		}
	}

	/* The key must be absent. Throws std::bad_alloc when growing fails. */
	void insert(Entry *e)
	{
		if ((count_ + 1) * 2 > slots_.size())
			grow();
		place(e);
		++count_;
	}

	void erase(const Entry *e) noexcept
	{
		size_t i = e->hash & mask();
		while (slots_[i].e != e)
			i = (i + 1) & mask();
		/* Backward-shift deletion: move later members of the run into
		 * the hole unless that would put them before their home. */
		for (size_t j = (i + 1) & mask(); slots_[j].e;
		     j = (j + 1) & mask()) {
			size_t home = slots_[j].hash & mask();
			bool stays = i <= j ? (i < home && home <= j)
					    : (i < home || home <= j);
			if (stays)
				continue;
			slots_[i] = slots_[j];
			i = j;
		}
		slots_[i] = slot{};
		--count_;
	}

	void clear() noexcept
	{
		std::vector<slot>{}.swap(slots_);
		count_ = 0;
	}

private:
	struct slot {
		size_t hash = 0;
		Entry *e = nullptr; /* no ref */
	};

	size_t mask() const noexcept { return slots_.size() - 1; }

	void place(Entry *e) noexcept
	{
		size_t i = e->hash & mask();
		while (slots_[i].e)
			i = (i + 1) & mask();
		slots_[i] = slot{e->hash, e};
	}

	void grow()
	{
		std::vector<slot> old(slots_.empty() ? 16 : slots_.size() * 2);
		old.swap(slots_);
		for (const slot &sl : old)
			if (sl.e)
				place(sl.e);
	}

	std::vector<slot> slots_;
	size_t count_ = 0;
};
