/*
 * Store operations per second from scripts: the built-in store and Redis
 * on loopback (a redis-server of the benchmark's own), 1 and 16 script
 * threads. Each script run makes 1000 operations (SET, GET, RPUSH, LPOP
 * in turn on keys of its thread); items are operations.
 */
#include <re.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cxx/json.h"
#include "call/call_script.h"
#include "script/luacall.h"
#include "websocket/websock_script.h"
#include "../tests/unit/fixtures/redis_server.h"

namespace fs = std::filesystem;

static redis_server *server;

static void setup(bool redis)
{
	static bool once = [] {
		char tmpl[] = "/tmp/store-bench-XXXXXX";
		fs::path dir = mkdtemp(tmpl);
		fs::create_directories(dir / "lua");
		std::ofstream(dir / "lua" / "ops.lua")
			<< "local k = 'bench:' .. querystr\n"
			   "for i = 1, 250 do\n"
			   "  redis_cmd_set('SET', k, 'value')\n"
			   "  redis_cmd_get('GET', k)\n"
			   "  redis_cmd_set('RPUSH', k .. ':l', 'item')\n"
			   "  redis_cmd_get('LPOP', k .. ':l')\n"
			   "end\n"
			   "return 'ok'\n";
		fs::current_path(dir);
		libre_init();
		luacall_init();
		websock_script_register();
		call_script_register();
		server = new redis_server;
		/* The server goes with the process. */
		std::atexit([] { delete server; });
		return server->start();
	}();
	(void)once;
	std::string json = "{}";
	if (redis)
		json = "{\"redis-config\":{\"port\":" +
		       std::to_string(server->port()) + "}}";
	struct odict *o = nullptr;
	cxx::json_decode_object(&o, json.c_str());
	luacall_configure(o);
	mem_deref(o);
}

static void BM_store(benchmark::State &state)
{
	if (state.thread_index() == 0)
		setup(state.range(0) != 0);
	const std::string id = std::to_string(state.thread_index());
	for (auto _ : state) {
		char *text = nullptr;
		if (lua_get(&text, "/ops", "%s", id.c_str()) != 0)
			state.SkipWithError("script failed");
		mem_deref(text);
	}
	state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_store)
	->ArgName("redis")
	->Arg(0)
	->Arg(1)
	->Threads(1)
	->Threads(16)
	->UseRealTime();

BENCHMARK_MAIN();
