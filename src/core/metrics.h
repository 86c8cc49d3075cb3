/*
 * Counters of what the switch does, read by the Prometheus exposition of
 * the control API, and the receive figures of a call's RTP. Counters are
 * relaxed atomics: any thread bumps them without a lock, and a scrape
 * sees each of them whole (not all of them at one instant).
 */
#pragma once

#include <re.h>
#include <atomic>
#include <cstdint>
#include <string_view>

/* Counters (only grow) and gauges (go up and down). */
enum metric {
	METRIC_CALLS_STARTED_IN = 0,
	METRIC_CALLS_STARTED_OUT,
	METRIC_REGISTRATIONS,
	METRIC_AUTH_FAILURES,
	METRIC_SCRIPT_RUNS,
	METRIC_SCRIPT_FAILURES,
	METRIC_SCRIPT_TIMEOUTS,
	METRIC_RTP_RECEIVED,
	METRIC_RTP_SENT,
	METRIC_RTP_RELAYED,
	METRIC_RTP_DROPPED,
	METRIC_RTP_INVALID,
	METRIC_WS_DROPPED,
	/* SRTP packets received and dropped, by cause (call/call_srtp.h) */
	METRIC_SRTP_DROP_AUTH,
	METRIC_SRTP_DROP_REPLAY,
	METRIC_SRTP_DROP_OTHER,
	/* gauges */
	METRIC_CHANNELS,
	METRIC_PLAYS,
	METRIC_GATHERS,
	METRIC_RECORDINGS,
	METRIC_STREAMS,
	METRIC_WS_CLIENTS,
	METRIC_COUNT
};

/* Add n (negative for a gauge going down); any thread. */
void metrics_add(enum metric m, int64_t n = 1);
/* Set a gauge; any thread. */
void metrics_set(enum metric m, int64_t v);
/* One ended call: by its named cause, or by its SIP status code. */
void metrics_call_ended(const char *cause, int code);
/* One script run of us microseconds, and how it went. */
void metrics_script_run(uint64_t us, bool failed, bool timed_out);
/* Settings: the path of the exposition ("metrics_path"). */
void metrics_configure(const struct odict *conf);
/* Whether a request target (without its query) is the exposition's. */
bool metrics_path_match(std::string_view target);
/*
 * Count the calls by state (dialing, ringing, established, disconnected)
 * and direction (0 inbound, 1 outbound), for the calls gauge; run on the
 * control API thread by metrics_print.
 */
typedef void(metrics_calls_h)(unsigned counts[4][2]);
/* Give the calls gauge its counts, at start-up before the control API
 * runs; without a handler every count is 0. */
void metrics_calls_handler_set(metrics_calls_h *h);
/* Append the exposition in Prometheus text format 0.0.4; 0 or ENOMEM. */
int metrics_print(struct mbuf *mb);
/* Reset every counter (tests). */
void metrics_reset(void);

/*
 * What arrives from one far end (RFC 3550, A.3 and A.8): packets, those
 * missing by sequence number, and the interarrival jitter. Updated on the
 * main thread; the published figures are atomics that any thread reads.
 */
struct rtp_rx_stats {
	bool started;
	uint32_t ssrc;
	uint16_t max_seq;
	uint32_t cycles;    /* sequence number wraps, times 65536 */
	uint32_t base_seq;  /* first sequence number of the source */
	uint64_t received;  /* of the present source */
	uint64_t lost_prev; /* missing from the sources before it */
	uint32_t transit;   /* of the last packet, in timestamp units */
	double jitter;	    /* in timestamp units */
	std::atomic<uint64_t> packets;
	std::atomic<uint64_t> lost;
	std::atomic<uint32_t> jitter_us;
};

/* One packet of ssrc with seq and ts, arrived at arrival_us (monotonic
 * microseconds); clock_rate is its timestamp clock in Hz. */
void rtp_rx_update(struct rtp_rx_stats *s, uint32_t ssrc, uint16_t seq,
		   uint32_t ts, uint64_t arrival_us, uint32_t clock_rate);
