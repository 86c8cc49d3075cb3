/*
 * The switch's counters and their Prometheus text exposition. Any thread
 * counts; the exposition is built on the control API thread, which has
 * the call registry count its calls through the handler the start-up
 * sets (metrics_calls_handler_set), under the registry's lock only long
 * enough to count them.
 */
#include <re.h>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include "core/metrics.h"
#include "cxx/json.h"

#define DEBUG_MODULE "metrics"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

namespace
{

std::array<std::atomic<int64_t>, METRIC_COUNT> values{};

/* Named ends of calls; SIP status codes are counted apart. */
const char *const cause_names[] = {
	"bye",	       "cancel",      "timeout",
	"rtp_silence", "shutdown",    "max_duration",
	"action_loop", "media_error", "error",
};
constexpr size_t NCAUSES = sizeof(cause_names) / sizeof(cause_names[0]);
std::array<std::atomic<uint64_t>, NCAUSES> ended_named{};
std::array<std::atomic<uint64_t>, 600> ended_code{}; /* 100 to 699 */

/* Upper bounds of the run-time buckets, in seconds. */
constexpr double buckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
			      0.5,   1,	   2.5,	  5,	10,  30};
constexpr size_t NBUCKETS = sizeof(buckets) / sizeof(buckets[0]);
const char *const bucket_labels[NBUCKETS] = {"0.005", "0.01", "0.025", "0.05",
					     "0.1",   "0.25", "0.5",   "1",
					     "2.5",   "5",    "10",    "30"};
std::array<std::atomic<uint64_t>, NBUCKETS + 1> run_buckets{};
std::atomic<uint64_t> run_sum_us{0};

std::mutex path_lock;
std::string path = "/metrics"; /* under path_lock */

/* Set once at start-up, read by each scrape. */
std::atomic<metrics_calls_h *> calls_handler{nullptr};

struct metric_desc {
	enum metric m;
	const char *name;
	const char *type;
	const char *help;
	const char *labels; /* nullptr, or label pairs of a shared name */
};

const metric_desc descs[] = {
	{METRIC_CALLS_STARTED_IN, "varnock_calls_started_total", "counter",
	 "Calls started, by direction.", "direction=\"inbound\""},
	{METRIC_CALLS_STARTED_OUT, "varnock_calls_started_total", "counter",
	 nullptr, "direction=\"outbound\""},
	{METRIC_REGISTRATIONS, "varnock_registrations_total", "counter",
	 "REGISTER requests of users accepted.", nullptr},
	{METRIC_AUTH_FAILURES, "varnock_auth_failures_total", "counter",
	 "Requests whose digest credentials were refused.", nullptr},
	{METRIC_SCRIPT_RUNS, "varnock_script_runs_total", "counter",
	 "Scripts run.", nullptr},
	{METRIC_SCRIPT_FAILURES, "varnock_script_failures_total", "counter",
	 "Scripts that failed (an error, or the time limit).", nullptr},
	{METRIC_SCRIPT_TIMEOUTS, "varnock_script_timeouts_total", "counter",
	 "Scripts stopped at their time limit.", nullptr},
	{METRIC_RTP_RECEIVED, "varnock_rtp_packets_total", "counter",
	 "RTP packets of calls, by what happened to them.",
	 "kind=\"received\""},
	{METRIC_RTP_SENT, "varnock_rtp_packets_total", "counter", nullptr,
	 "kind=\"sent\""},
	{METRIC_RTP_RELAYED, "varnock_rtp_packets_total", "counter", nullptr,
	 "kind=\"relayed\""},
	{METRIC_RTP_DROPPED, "varnock_rtp_packets_total", "counter", nullptr,
	 "kind=\"dropped_stranger\""},
	{METRIC_RTP_INVALID, "varnock_rtp_packets_total", "counter", nullptr,
	 "kind=\"dropped_invalid\""},
	{METRIC_WS_DROPPED, "varnock_websocket_dropped_total", "counter",
	 "Messages of WebSocket script clients dropped: too many of the "
	 "client's were waiting for their script.",
	 nullptr},
	{METRIC_SRTP_DROP_AUTH, "varnock_srtp_dropped_total", "counter",
	 "SRTP packets received and dropped, by cause.", "cause=\"auth\""},
	{METRIC_SRTP_DROP_REPLAY, "varnock_srtp_dropped_total", "counter",
	 nullptr, "cause=\"replay\""},
	{METRIC_SRTP_DROP_OTHER, "varnock_srtp_dropped_total", "counter",
	 nullptr, "cause=\"other\""},
	{METRIC_CHANNELS, "varnock_channels", "gauge",
	 "Channels: registered users and trunks.", nullptr},
	{METRIC_PLAYS, "varnock_actions_active", "gauge",
	 "Actions running, by kind.", "action=\"play\""},
	{METRIC_GATHERS, "varnock_actions_active", "gauge", nullptr,
	 "action=\"gather\""},
	{METRIC_RECORDINGS, "varnock_actions_active", "gauge", nullptr,
	 "action=\"record\""},
	{METRIC_STREAMS, "varnock_actions_active", "gauge", nullptr,
	 "action=\"stream\""},
	{METRIC_WS_CLIENTS, "varnock_websocket_clients", "gauge",
	 "WebSocket clients connected.", nullptr},
};

} /* namespace */

void metrics_add(enum metric m, int64_t n)
{
	if (m >= 0 && m < METRIC_COUNT)
		values[m].fetch_add(n, std::memory_order_relaxed);
}

void metrics_set(enum metric m, int64_t v)
{
	if (m >= 0 && m < METRIC_COUNT)
		values[m].store(v, std::memory_order_relaxed);
}

void metrics_call_ended(const char *cause, int code)
{
	if (!cause) {
		if (code >= 100 && code <= 699)
			ended_code[code - 100].fetch_add(
				1, std::memory_order_relaxed);
		return;
	}
	for (size_t i = 0; i < NCAUSES; ++i) {
		if (!std::strcmp(cause, cause_names[i])) {
			ended_named[i].fetch_add(1, std::memory_order_relaxed);
			return;
		}
	}
}

void metrics_script_run(uint64_t us, bool failed, bool timed_out)
{
	metrics_add(METRIC_SCRIPT_RUNS);
	if (failed)
		metrics_add(METRIC_SCRIPT_FAILURES);
	if (timed_out)
		metrics_add(METRIC_SCRIPT_TIMEOUTS);
	size_t i = 0;
	while (i<NBUCKETS &&static_cast<double>(us)> buckets[i] * 1e6)
		++i;
	run_buckets[i].fetch_add(1, std::memory_order_relaxed);
	run_sum_us.fetch_add(us, std::memory_order_relaxed);
}

void metrics_configure(const struct odict *conf)
{
	const char *p = cxx::odict_str(conf, "metrics_path");
	if (!p)
		return;
	if (p[0] != '/' || std::strpbrk(p, "?# \t\r\n")) {
		DEBUG_WARNING("metrics_path \"%s\" is no absolute path, "
			      "keeping %s\n",
			      p, "/metrics");
		return;
	}
	std::scoped_lock lk(path_lock);
	try {
		path = p;
	} catch (...) {
	}
}

bool metrics_path_match(std::string_view target)
{
	std::scoped_lock lk(path_lock);
	return target == path;
}

void metrics_reset(void)
{
	for (auto &v : values)
		v.store(0, std::memory_order_relaxed);
	for (auto &v : ended_named)
		v.store(0, std::memory_order_relaxed);
	for (auto &v : ended_code)
		v.store(0, std::memory_order_relaxed);
	for (auto &v : run_buckets)
		v.store(0, std::memory_order_relaxed);
	run_sum_us.store(0, std::memory_order_relaxed);
}

static int print_head(struct mbuf *mb, const char *name, const char *type,
		      const char *help)
{
	return mbuf_printf(mb, "# HELP %s %s\n# TYPE %s %s\n", name, help,
			   name, type);
}

void metrics_calls_handler_set(metrics_calls_h *h)
{
	calls_handler.store(h, std::memory_order_release);
}

static int print_calls(struct mbuf *mb)
{
	static const char *const states[] = {"dialing", "ringing",
					     "established", "disconnected"};
	unsigned counts[4][2] = {};
	if (metrics_calls_h *h = calls_handler.load(std::memory_order_acquire))
		h(counts);
	int err = print_head(mb, "varnock_calls", "gauge",
			     "Calls in the registry, by state and direction.");
	for (int s = 0; s < 4; ++s)
		for (int d = 0; d < 2; ++d)
			err |= mbuf_printf(
				mb,
				"varnock_calls{state=\"%s\",direction=\"%s\"}"
				" %u\n",
				states[s], d ? "outbound" : "inbound",
				counts[s][d]);
	err |= print_head(mb, "varnock_calls_ended_total", "counter",
			  "Calls ended, by cause: a named cause or the SIP "
			  "status code.");
	for (size_t i = 0; i < NCAUSES; ++i)
		err |= mbuf_printf(
			mb, "varnock_calls_ended_total{cause=\"%s\"} %llu\n",
			cause_names[i],
			static_cast<unsigned long long>(ended_named[i].load(
				std::memory_order_relaxed)));
	for (size_t i = 0; i < ended_code.size(); ++i) {
		uint64_t n = ended_code[i].load(std::memory_order_relaxed);
		if (n)
			err |= mbuf_printf(
				mb,
				"varnock_calls_ended_total{cause=\"%zu\"} "
				"%llu\n",
				i + 100, static_cast<unsigned long long>(n));
	}
	return err;
}

static int print_histogram(struct mbuf *mb)
{
	const char *name = "varnock_script_run_seconds";
	int err = print_head(mb, name, "histogram",
			     "Run time of scripts, loading included.");
	uint64_t cum = 0;
	for (size_t i = 0; i <= NBUCKETS; ++i) {
		cum += run_buckets[i].load(std::memory_order_relaxed);
		if (i < NBUCKETS)
			err |= mbuf_printf(
				mb, "%s_bucket{le=\"%s\"} %llu\n", name,
				bucket_labels[i],
				static_cast<unsigned long long>(cum));
		else
			err |= mbuf_printf(
				mb, "%s_bucket{le=\"+Inf\"} %llu\n", name,
				static_cast<unsigned long long>(cum));
	}
	uint64_t sum = run_sum_us.load(std::memory_order_relaxed);
	err |= mbuf_printf(mb, "%s_sum %llu.%06llu\n%s_count %llu\n", name,
			   static_cast<unsigned long long>(sum / 1000000),
			   static_cast<unsigned long long>(sum % 1000000),
			   name, static_cast<unsigned long long>(cum));
	return err;
}

int metrics_print(struct mbuf *mb)
{
	if (!mb)
		return EINVAL;
	int err = print_calls(mb);
	const char *last = nullptr;
	for (const metric_desc &d : descs) {
		if (d.help && (!last || std::strcmp(last, d.name)))
			err |= print_head(mb, d.name, d.type, d.help);
		last = d.name;
		long long v = values[d.m].load(std::memory_order_relaxed);
		if (d.labels)
			err |= mbuf_printf(mb, "%s{%s} %lld\n", d.name,
					   d.labels, v);
		else
			err |= mbuf_printf(mb, "%s %lld\n", d.name, v);
	}
	err |= print_histogram(mb);
	return err ? ENOMEM : 0;
}

void rtp_rx_update(struct rtp_rx_stats *s, uint32_t ssrc, uint16_t seq,
		   uint32_t ts, uint64_t arrival_us, uint32_t clock_rate)
{
	if (!s)
		return;
	/* Timestamps are 32-bit serial numbers (RFC 3550, 5.1): the
	 * transit and its change wrap, and a difference is read as the
	 * shorter way round. */
	const uint32_t arrival =
		static_cast<uint32_t>(arrival_us * clock_rate / 1000000);
	const uint32_t transit = arrival - ts;
	if (!s->started || ssrc != s->ssrc) {
		/* A new source (first, or after a change of SSRC): what the
		 * old one lacked stays counted. */
		s->lost_prev = s->lost.load(std::memory_order_relaxed);
		s->started = true;
		s->ssrc = ssrc;
		s->max_seq = seq;
		s->cycles = 0;
		s->base_seq = seq;
		s->received = 1;
		s->transit = transit;
		s->packets.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	++s->received;
	s->packets.fetch_add(1, std::memory_order_relaxed);
	const uint16_t delta = static_cast<uint16_t>(seq - s->max_seq);
	if (delta && delta < 0x8000) { /* in order, maybe after a gap */
		if (seq < s->max_seq)
			s->cycles += 65536;
		s->max_seq = seq;
	}
	const uint64_t expected =
		uint64_t{s->cycles} + s->max_seq - s->base_seq + 1;
	const uint64_t lost =
		expected > s->received ? expected - s->received : 0;
	s->lost.store(s->lost_prev + lost, std::memory_order_relaxed);

	/* RFC 3550 A.8: J += (|D| - J) / 16. */
	const int32_t d = static_cast<int32_t>(transit - s->transit);
	s->transit = transit;
	s->jitter += (std::fabs(static_cast<double>(d)) - s->jitter) / 16.0;
	s->jitter_us.store(static_cast<uint32_t>(s->jitter * 1e6 / clock_rate),
			   std::memory_order_relaxed);
}
