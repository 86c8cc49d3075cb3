/* Symmetric RTP learning: who is heard, and when a source is learned. */
#include <gtest/gtest.h>
#include <re.h>
#include <string>
#include <vector>
#include "call/rtp_learn.h"

namespace
{

struct sa addr(const char *ip, uint16_t port)
{
	struct sa sa;
	EXPECT_EQ(0, sa_set_str(&sa, ip, port));
	return sa;
}

/* One step: an SDP naming sdp (when set), or a packet from src at ms. */
struct step {
	const char *sdp;
	const char *src;
	uint64_t ms;
	rtp_learn_verdict want;
};

constexpr const char *SDP = "192.0.2.1";	 /* port 4000 */
constexpr const char *NAT = "203.0.113.7";	 /* port 41000 */
constexpr const char *STRANGER = "198.51.100.9"; /* port 5000 */

struct sa where(const char *ip)
{
	if (ip == SDP)
		return addr(ip, 4000);
	if (ip == NAT)
		return addr(ip, 41000);
	return addr(ip, 5000);
}

TEST(RtpLearn, StrangersNeverTakeTheCall)
{
	const auto K = RTP_LEARN_KNOWN, N = RTP_LEARN_NEW, D = RTP_LEARN_DROP;
	const struct {
		const char *what;
		std::vector<step> steps;
	} cases[] = {
		{"first packet after the SDP is learned, from anywhere",
		 {{SDP, nullptr, 0, K},
		  {nullptr, NAT, 10, N},
		  {nullptr, NAT, 30, K},
		  {nullptr, STRANGER, 40, D},
		  {nullptr, SDP, 50, D}}},
		{"a long silence lets no stranger in",
		 {{SDP, nullptr, 0, K},
		  {nullptr, NAT, 10, N},
		  {nullptr, STRANGER, 5000, D},
		  {nullptr, STRANGER, 60000, D},
		  {nullptr, NAT, 60020, K}}},
		{"after silence the SDP's own address is the party",
		 {{SDP, nullptr, 0, K},
		  {nullptr, NAT, 10, N},
		  {nullptr, SDP, 1000, D},
		  {nullptr, SDP, 2010, N},
		  {nullptr, NAT, 2030, D}}},
		{"the same SDP again opens nothing",
		 {{SDP, nullptr, 0, K},
		  {nullptr, NAT, 10, N},
		  {SDP, nullptr, 0, K},
		  {nullptr, STRANGER, 20, D}}},
		{"a new SDP address opens the window",
		 {{SDP, nullptr, 0, K},
		  {nullptr, SDP, 10, N},
		  {NAT, nullptr, 0, K},
		  {nullptr, NAT, 20, N},
		  {nullptr, SDP, 30, D}}},
		{"before any SDP the first packet is learned",
		 {{nullptr, NAT, 0, N}, {nullptr, STRANGER, 10, D}}},
		{"the first SDP opens the window again",
		 {{nullptr, STRANGER, 0, N},
		  {SDP, nullptr, 0, K},
		  {nullptr, SDP, 10, N},
		  {nullptr, STRANGER, 20, D}}},
	};
	for (const auto &tc : cases) {
		struct rtp_learn l;
		rtp_learn_init(&l);
		for (const step &s : tc.steps) {
			if (s.sdp) {
				struct sa a = where(s.sdp);
				(void)rtp_learn_sdp(&l, &a);
				continue;
			}
			struct sa a = where(s.src);
			EXPECT_EQ(s.want, rtp_learn_packet(&l, &a, s.ms))
				<< tc.what << ": " << s.src << " at " << s.ms;
		}
	}
	/* A hold's unspecified address changes nothing. */
	struct rtp_learn l;
	rtp_learn_init(&l);
	struct sa sdp = where(SDP), nat = where(NAT), any = addr("0.0.0.0", 0);
	EXPECT_TRUE(rtp_learn_sdp(&l, &sdp));
	EXPECT_EQ(RTP_LEARN_NEW, rtp_learn_packet(&l, &nat, 0));
	EXPECT_FALSE(rtp_learn_sdp(&l, &any));
	EXPECT_FALSE(rtp_learn_sdp(&l, &sdp));
	EXPECT_EQ(RTP_LEARN_KNOWN, rtp_learn_packet(&l, &nat, 10));
}

} // namespace
