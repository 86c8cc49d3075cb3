/* RTP receive figures (RFC 3550 A.3 and A.8) and the text exposition. */
#include <gtest/gtest.h>
#include <re.h>
#include <string>
#include <vector>
#include "core/metrics.h"

namespace
{

struct pkt {
	uint16_t seq;
	uint32_t ts;
	uint64_t arrival_us;
};

TEST(RtpRxStats, LossJitterWrapAndNewSource)
{
	struct {
		const char *what;
		std::vector<pkt> pkts;
		uint64_t packets, lost;
		double jitter_ms; /* expected, within 0.01 */
	} cases[] = {
		{"steady",
		 {{1, 0, 0}, {2, 160, 20000}, {3, 320, 40000}},
		 3,
		 0,
		 0},
		{"one gap",
		 {{1, 0, 0}, {2, 160, 20000}, {4, 480, 60000}},
		 3,
		 1,
		 0},
		{"wrap",
		 {{65534, 0, 0}, {65535, 160, 20000}, {1, 480, 60000}},
		 3,
		 1,
		 0},
		{"late and duplicate",
		 {{1, 0, 0},
		  {3, 320, 40000},
		  {2, 160, 41000},
		  {3, 320, 42000}},
		 4,
		 0,
		 -1},
		/* 10 ms late: |D| = 80 units, J = 80/16 = 5 units = 0.625 ms
		 */
		{"late packet", {{1, 0, 0}, {2, 160, 30000}}, 2, 0, 0.625},
		/* Timestamps are serial numbers: across the sign bit and
		 * across the wrap, steady packets have no jitter. */
		{"timestamp crosses 0x80000000",
		 {{1, 0x7fffff60u, 0},
		  {2, 0x80000000u, 20000},
		  {3, 0x800000a0u, 40000}},
		 3,
		 0,
		 0},
		{"timestamp wraps",
		 {{1, 0xffffff60u, 0}, {2, 0, 20000}, {3, 160, 40000}},
		 3,
		 0,
		 0},
		{"late across 0x80000000",
		 {{1, 0x7fffff60u, 1000000000}, {2, 0x80000000u, 1000030000}},
		 2,
		 0,
		 0.625},
	};
	for (const auto &tc : cases) {
		struct rtp_rx_stats s {
		};
		for (const pkt &p : tc.pkts)
			rtp_rx_update(&s, 7, p.seq, p.ts, p.arrival_us, 8000);
		EXPECT_EQ(s.packets.load(), tc.packets) << tc.what;
		EXPECT_EQ(s.lost.load(), tc.lost) << tc.what;
		if (tc.jitter_ms >= 0) {
			EXPECT_NEAR(s.jitter_us.load() / 1000.0, tc.jitter_ms,
				    0.01)
				<< tc.what;
		}
	}
	/* A new SSRC starts its own sequence; the old loss stays. */
	struct rtp_rx_stats s {
	};
	rtp_rx_update(&s, 1, 10, 0, 0, 8000);
	rtp_rx_update(&s, 1, 13, 480, 60000, 8000);
	rtp_rx_update(&s, 2, 500, 9000, 80000, 8000);
	rtp_rx_update(&s, 2, 501, 9160, 100000, 8000);
	EXPECT_EQ(s.packets.load(), 4u);
	EXPECT_EQ(s.lost.load(), 2u);
}

TEST(Metrics, ExpositionCountsCausesAndHistogram)
{
	metrics_reset();
	metrics_add(METRIC_RTP_RECEIVED, 5);
	metrics_add(METRIC_PLAYS);
	metrics_add(METRIC_PLAYS);
	metrics_add(METRIC_PLAYS, -1);
	metrics_call_ended("bye", 0);
	metrics_call_ended(nullptr, 486);
	metrics_call_ended(nullptr, 486);
	metrics_call_ended(nullptr, 99); /* no status code: not counted */
	metrics_script_run(3000, false, false);
	metrics_script_run(2000000, true, true);
	struct mbuf *mb = mbuf_alloc(4096);
	ASSERT_NE(mb, nullptr);
	ASSERT_EQ(metrics_print(mb), 0);
	std::string t(reinterpret_cast<char *>(mb->buf), mb->end);
	mem_deref(mb);
	for (const char *line : {
		     "varnock_rtp_packets_total{kind=\"received\"} 5\n",
		     "varnock_actions_active{action=\"play\"} 1\n",
		     "varnock_calls_ended_total{cause=\"bye\"} 1\n",
		     "varnock_calls_ended_total{cause=\"486\"} 2\n",
		     "varnock_script_runs_total 2\n",
		     "varnock_script_failures_total 1\n",
		     "varnock_script_timeouts_total 1\n",
		     "varnock_script_run_seconds_bucket{le=\"0.005\"} 1\n",
		     "varnock_script_run_seconds_bucket{le=\"2.5\"} 2\n",
		     "varnock_script_run_seconds_bucket{le=\"+Inf\"} 2\n",
		     "varnock_script_run_seconds_sum 2.003000\n",
		     "varnock_script_run_seconds_count 2\n",
		     "# TYPE varnock_rtp_packets_total counter\n",
	     })
		EXPECT_NE(t.find(line), std::string::npos) << line << t;
	EXPECT_EQ(t.find("cause=\"99\""), std::string::npos);
	/* One HELP and TYPE per metric name. */
	size_t n = 0;
	for (size_t p = 0; (p = t.find("# TYPE varnock_rtp_packets_total",
				       p)) != std::string::npos;
	     ++p)
		++n;
	EXPECT_EQ(n, 1u);
	metrics_reset();
}

} /* namespace */
