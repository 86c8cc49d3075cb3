/*
 * Store throughput with 1,000 and with 1,000,000 keys. Every key carries an
 * expiry, so the expiry index is as large as the key index, and each
 * operation touches a uniformly random key (the worst case for caches).
 */
#include <benchmark/benchmark.h>
#include <re.h>
#include <cstdint>
#include <cstdio>
#include "memstore.h"

namespace {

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
	uint64_t next(uint64_t n)
	{
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x % n;
	}
};

/* SET, GET, EXPIRE on a random key: three operations per iteration. */
void BM_SetGetExpire(benchmark::State &state)
{
	const size_t n = static_cast<size_t>(state.range(0));
	populate(n);
	rng r;
	char key[24];
	for (auto _ : state) {
		key_name(key, r.next(n));
		memstore_cmd_set("SET", key, "some value of a script");
		char *v = memstore_cmd_get("GET", key);
		benchmark::DoNotOptimize(v);
		mem_deref(v);
		memstore_cmd_set("EXPIRE", key, "3600");
	}
	state.SetItemsProcessed(state.iterations() * 3);
}

/* RPUSH then LPOP on a random key: two operations per iteration. */
void BM_PushPop(benchmark::State &state)
{
	const size_t n = static_cast<size_t>(state.range(0));
	populate(n);
	rng r;
	char key[24];
	for (auto _ : state) {
		key_name(key, r.next(n));
		memstore_cmd_set("RPUSH", key, "queued item");
		char *v = memstore_cmd_get("LPOP", key);
		benchmark::DoNotOptimize(v);
		mem_deref(v);
	}
	state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_SetGetExpire)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_PushPop)->Arg(1000)->Arg(1000000);

} /* namespace */

BENCHMARK_MAIN();
