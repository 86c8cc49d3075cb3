/*
 * Store throughput with 1,000 and with 1,000,000 keys. Every key carries an
 * expiry, so the expiry index is as large as the key index.
 *
 * Keys are chosen in three ways ("dist"):
 *  0 uniformly at random over all keys: once the store outgrows the caches
 *    every operation starts on a cold key (the worst case);
 *  1 scrambled Zipfian (constant 0.99), YCSB's default request pattern:
 *    some keys are hot, spread over the whole key space;
 *  2 a working set of 1,000 keys spread evenly over the store: the cost of
 *    an operation on the keys in use, whatever else the store holds.
 */
#include <benchmark/benchmark.h>
#include <re.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include "script/memstore.h"

namespace
{

enum distribution { UNIFORM = 0, ZIPFIAN = 1, WORKING_SET = 2 };

constexpr uint64_t working_set = 1000;

size_t populated = 0;

void key_name(char (&buf)[24], uint64_t i)
{
	std::snprintf(buf, sizeof(buf), "k%07llu",
		      static_cast<unsigned long long>(i));
}

/* Fills the store with n keys, each with a value and a one-hour expiry. */
void populate(size_t n)
{
	if (populated == n)
		return;
	memstore_init(true);
	/* A million keys count more than the default store_size_max; the
	 * figures are of the store's indexes, not of its bound. */
	memstore_set_size_max(SIZE_MAX);
	char key[24];
	for (size_t i = 0; i < n; ++i) {
		key_name(key, i);
		memstore_key_set(key, "initial value");
		memstore_expire(key, 3600);
	}
	populated = n;
}

/* xorshift64: cheap enough not to show in the figures. */
struct rng {
	uint64_t x = 0x9e3779b97f4a7c15ull;
	uint64_t next()
	{
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x;
	}
	double unit() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
};

/* Key picker: uniform, scrambled Zipfian (Gray et al., as in YCSB), or a
 * fixed working set. */
class picker
{
public:
	picker(uint64_t n, distribution d) : n_(n), d_(d)
	{
		if (d_ != ZIPFIAN)
			return;
		double zetan = 0;
		for (uint64_t i = 1; i <= n; ++i)
			zetan += 1.0 / std::pow(static_cast<double>(i), theta);
		double zeta2 = 1.0 + 1.0 / std::pow(2.0, theta);
		alpha_ = 1.0 / (1.0 - theta);
		zetan_ = zetan;
		eta_ = (1.0 -
			std::pow(2.0 / static_cast<double>(n), 1.0 - theta)) /
		       (1.0 - zeta2 / zetan);
	}

	uint64_t next()
	{
		if (d_ == UNIFORM)
			return r_.next() % n_;
		if (d_ == WORKING_SET) {
			uint64_t w = n_ < working_set ? n_ : working_set;
			return (r_.next() % w) * (n_ / w);
		}
		double u = r_.unit();
		double uz = u * zetan_;
		uint64_t rank;
		if (uz < 1.0)
			rank = 0;
		else if (uz < 1.0 + std::pow(0.5, theta))
			rank = 1;
		else
			rank = static_cast<uint64_t>(
				static_cast<double>(n_) *
				std::pow(eta_ * u - eta_ + 1.0, alpha_));
		if (rank >= n_)
			rank = n_ - 1;
		return fnv(rank) % n_; /* scramble: hot keys anywhere */
	}

private:
	static constexpr double theta = 0.99;
	static uint64_t fnv(uint64_t v)
	{
		uint64_t h = 0xcbf29ce484222325ull;
		for (int i = 0; i < 8; ++i) {
			h ^= v & 0xff;
			h *= 0x100000001b3ull;
			v >>= 8;
		}
		return h;
	}

	uint64_t n_;
	distribution d_;
	rng r_;
	double alpha_ = 0, zetan_ = 0, eta_ = 0;
};

/* SET, GET, EXPIRE on one key: three operations per iteration. */
void BM_SetGetExpire(benchmark::State &state)
{
	const size_t n = static_cast<size_t>(state.range(0));
	populate(n);
	picker pick(n, static_cast<distribution>(state.range(1)));
	char key[24];
	for (auto _ : state) {
		key_name(key, pick.next());
		memstore_cmd_set("SET", key, "some value of a script");
		char *v = memstore_cmd_get("GET", key);
		benchmark::DoNotOptimize(v);
		mem_deref(v);
		memstore_cmd_set("EXPIRE", key, "3600");
	}
	state.SetItemsProcessed(state.iterations() * 3);
}

/* RPUSH then LPOP on one key: two operations per iteration. */
void BM_PushPop(benchmark::State &state)
{
	const size_t n = static_cast<size_t>(state.range(0));
	populate(n);
	picker pick(n, static_cast<distribution>(state.range(1)));
	char key[24];
	for (auto _ : state) {
		key_name(key, pick.next());
		memstore_cmd_set("RPUSH", key, "queued item");
		char *v = memstore_cmd_get("LPOP", key);
		benchmark::DoNotOptimize(v);
		mem_deref(v);
	}
	state.SetItemsProcessed(state.iterations() * 2);
}

void sizes(benchmark::internal::Benchmark *b)
{
	b->ArgNames({"keys", "dist"});
	/* 1,000 and 1,000,000 are the figures compared; the sizes between and
	 * beyond show where the cost stops growing. */
	for (long dist : {UNIFORM, ZIPFIAN, WORKING_SET})
		for (long keys : {1000L, 10000L, 100000L, 1000000L, 4000000L})
			b->Args({keys, dist});
}

BENCHMARK(BM_SetGetExpire)->Apply(sizes);
BENCHMARK(BM_PushPop)->Apply(sizes);

} /* namespace */

BENCHMARK_MAIN();
