/* The switch's pattern matcher against libre's re_regex on what a
 * REGISTER makes libre match: its start line, URIs, Via, name-addr
 * headers, CSeq, parameters and the digest's fields. */
#include <benchmark/benchmark.h>
#include <re.h>

#include <cstring>

#include "sip/libre_regex.h"

namespace
{

// One match to time: the pattern and the NUL-terminated text it is tried on.
struct work {
	const char *expr;
	const char *in;
};

// Misses are part of the load: the second and fourth patterns need an "@" and a "[" that their
// inputs lack, and the entry after each takes the same input without that demand.
const work kRegister[] = {
	{"[^ \t\r\n]+ [^ \t\r\n]+ [^\r\n]*[\r]*[\n]1",
	 "REGISTER sip:127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP x\r\n"},
	{"[^:]+:[^@:]*[:]*[^@]*@[^/;? ]+[^;? ]*[^?]*[^]*",
	 "sip:127.0.0.1:5060"},
	{"[^:]+:[^/;? ]+[^;? ]*[^?]*[^]*", "sip:127.0.0.1:5060"},
	{"\\[[0-9a-f:]+\\][:]*[0-9]*", "127.0.0.1:5060"},
	{"[^:]+[:]*[0-9]*", "127.0.0.1:5060"},
	{"SIP[  \t\r\n]*/[ \t\r\n]*2.0[ \t\r\n]*/[ \t\r\n]*"
	 "[A-Z]+[ \t\r\n]*[^; \t\r\n]+[ \t\r\n]*[^]*",
	 "SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-14017-1-0"},
	{";[ \t\r\n]*branch[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n;]+",
	 ";branch=z9hG4bK-14017-1-0"},
	{"[~ \t\r\n<]*[ \t\r\n]*<[^>]+>[^]*",
	 "<sip:user1000@127.0.0.1>;tag=14017SIPpTag001"},
	{"[^:]+:[^@:]*[:]*[^@]*@[^/;? ]+[^;? ]*[^?]*[^]*",
	 "sip:user1000@127.0.0.1"},
	{";[ \t\r\n]*tag[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n;]+",
	 ";tag=14017SIPpTag001"},
	{"[0-9]+[ \t\r\n]+[^ \t\r\n]+", "2 REGISTER"},
	{"[ \t\r\n,]+[a-z]+[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n,]*",
	 ", nonce=\"4a0b5c6d7e8f90a1b2c3d4e5f6a7b8c9\", "
	 "uri=\"sip:127.0.0.1:5060\""},
};

// Each lambda passed in has its own type, so every matcher gets its own copy of this loop and is
// called directly, not through a function pointer.
template <typename F> void run(benchmark::State &state, F match)
{
	// Each bracket expression stores into one of these; the Via pattern has the most, nine, so
	// twelve suffice. A new pattern with more would read arguments that were never passed.
	struct pl a[12];
	for (auto _ : state) {
		for (const work &w : kRegister) {
			int err = match(w.in, strlen(w.in), w.expr, &a[0],
					&a[1], &a[2], &a[3], &a[4], &a[5],
					&a[6], &a[7], &a[8], &a[9], &a[10],
					&a[11]);
			benchmark::DoNotOptimize(err);
		}
	}
	// An item is one pattern tried, so a pass over the table counts twelve.
	state.SetItemsProcessed(state.iterations() * std::size(kRegister));
}

void BM_libre_re_regex(benchmark::State &state)
{
	run(state, [](auto... args) { return re_regex(args...); });
}
BENCHMARK(BM_libre_re_regex);

void BM_regex_match(benchmark::State &state)
{
	run(state, [](auto... args) { return regex_match(args...); });
}
BENCHMARK(BM_regex_match);

} // namespace

BENCHMARK_MAIN();
