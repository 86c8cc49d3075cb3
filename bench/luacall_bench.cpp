/*
 * Script round trips: lua_request with the answers handled on the main loop
 * at several depths of requests in flight, lua_get latency, and the parts a
 * run costs (a fresh state with the standard libraries, the script itself).
 */
#include <re.h>
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "call/call_script.h"
#include "script/luacall.h"
#include "websocket/websock_script.h"

namespace fs = std::filesystem;

namespace
{

struct env {
	env()
	{
		char tmpl[] = "/tmp/luacall-bench-XXXXXX";
		dir = mkdtemp(tmpl);
		fs::create_directories(dir / "lua");
		std::ofstream(dir / "lua/trivial.lua") << "return '{\"a\":1}'";
		fs::current_path(dir);
		libre_init();
		luacall_init();
		websock_script_register();
		call_script_register();
	}
	~env()
	{
		luacall_destroy();
		libre_close();
		fs::remove_all(dir);
	}
	fs::path dir;
};

env &the_env()
{
	static env e;
	return e;
}

struct round {
	long issued = 0;
	long done = 0;
	long total = 0;
};

void again_handler(int err, const struct odict *, void *arg)
{
	auto *r = static_cast<round *>(arg);
	if (err)
		std::abort();
	if (++r->done == r->total) {
		re_cancel();
		return;
	}
	if (r->issued < r->total) {
		++r->issued;
		lua_request("/trivial", again_handler, r, false, "{}");
	}
}

void BM_lua_request(benchmark::State &state)
{
	the_env();
	const long depth = state.range(0);
	const long total = 20000;
	for (auto _ : state) {
		round r;
		r.total = total;
		for (long i = 0; i < depth; ++i) {
			++r.issued;
			lua_request("/trivial", again_handler, &r, false,
				    "{}");
		}
		re_main(nullptr);
		/* let the reaping timers catch up outside the timing */
		state.PauseTiming();
		struct tmr t;
		tmr_init(&t);
		tmr_start(
			&t, 1100, [](void *) { re_cancel(); }, nullptr);
		re_main(nullptr);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_lua_request)
	->Arg(1)
	->Arg(16)
	->Arg(256)
	->Unit(benchmark::kMillisecond)
	->UseRealTime()
	->Iterations(3);

void BM_lua_get(benchmark::State &state)
{
	the_env();
	for (auto _ : state) {
		char *text = nullptr;
		if (lua_get(&text, "/trivial", "{}"))
			std::abort();
		mem_deref(text);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lua_get)->Unit(benchmark::kMicrosecond);

void BM_fresh_state(benchmark::State &state)
{
	for (auto _ : state) {
		lua_State *L = luaL_newstate();
		luaL_openlibs(L);
		lua_close(L);
	}
}
BENCHMARK(BM_fresh_state)->Unit(benchmark::kMicrosecond);

void BM_thread_start(benchmark::State &state)
{
	for (auto _ : state) {
		std::thread t([] {});
		t.join();
	}
}
BENCHMARK(BM_thread_start)->Unit(benchmark::kMicrosecond);

} /* namespace */

BENCHMARK_MAIN();
