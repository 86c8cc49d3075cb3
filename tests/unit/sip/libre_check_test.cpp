/* The check of the libre at hand: the installed library is the verified
 * one, and its UDP helper records read back through the program's copy. */
#include <gtest/gtest.h>
#include <re.h>
#include "sip/libre_check.h"

namespace
{

void recv_handler(const struct sa *src, struct mbuf *mb, void *arg)
{
	(void)src;
	(void)mb;
	(void)arg;
}

TEST(LibreCheck, InstalledLibreIsTheVerifiedOne)
{
	EXPECT_STREQ(LIBRE_VERIFIED_VERSION, sys_libre_version_get());
	EXPECT_TRUE(libre_verified());
}

TEST(LibreCheck, HelperRecordsMatchAndTheProbeLeavesNothing)
{
	struct sa laddr;
	ASSERT_EQ(0, sa_set_str(&laddr, "127.0.0.1", 0));
	struct udp_sock *us = nullptr;
	ASSERT_EQ(0, udp_listen(&us, &laddr, recv_handler, nullptr));
	EXPECT_TRUE(libre_udp_helpers_ok(us));
	EXPECT_TRUE(libre_udp_helpers_ok(us)); /* decided once */
	EXPECT_EQ(nullptr, udp_helper_find(us, -987654));
	EXPECT_FALSE(libre_udp_helpers_ok(nullptr));
	mem_deref(us);
}

} /* namespace */
