/* Channel lookups and trunk records on an in-process SIP stack. */
#include <gtest/gtest.h>
#include <re.h>
#define DEBUG_MODULE "channel_test"
#define DEBUG_LEVEL 4
#include <re_dbg.h>
#include <cstring>
#include "registrar/channel.h"
#include "script/luacall.h"
#include "cxx/json.h"

namespace
{

struct ChannelTest : ::testing::Test {
	struct sip *sip = nullptr;
	struct dnsc *dnsc = nullptr;

	void start(const char *conf_json)
	{
		struct odict *conf = nullptr;
		if (conf_json) {
			ASSERT_EQ(0,
				  cxx::json_decode_object(&conf, conf_json));
		}
		struct sa ns, laddr;
		sa_set_str(&ns, "127.0.0.1", 53);
		ASSERT_EQ(0, dnsc_alloc(&dnsc, nullptr, &ns, 1));
		ASSERT_EQ(0, sip_alloc(&sip, dnsc, 32, 32, 32, "test", nullptr,
				       nullptr));
		sa_set_str(&laddr, "127.0.0.1", 0);
		ASSERT_EQ(0, sip_transp_add(sip, SIP_TRANSP_UDP, &laddr));
		ASSERT_EQ(0, sip_transp_add(sip, SIP_TRANSP_TCP, &laddr));
		ASSERT_EQ(0, channels_init(sip, conf));
		mem_deref(conf);
	}
	void SetUp() override
	{
		ASSERT_EQ(0, libre_init());
		dbg_init(DBG_WARNING, DBG_NONE);
		luacall_init();
	}
	void TearDown() override
	{
		channel_destroy();
		if (sip) {
			sip_close(sip, true);
			mem_deref(sip);
		}
		mem_deref(dnsc);
		luacall_destroy();
		libre_close();
	}
	struct sip_channel *trunk(int id, const char *url,
				  const char *pass = "pw")
	{
		EXPECT_EQ(0, add_channel(url, "sip:me@example.test", id, false,
					 pass));
		return find_channel_by_location(id, url);
	}
};

TEST_F(ChannelTest, ActiveChannelPrefersIdleThenNewestThenListOrder)
{
	start(nullptr);
	struct sip_channel *a = trunk(1, "sip:a@127.0.0.1:5001");
	struct sip_channel *b = trunk(2, "sip:b@127.0.0.1:5002");
	struct sip_channel *c = trunk(3, "sip:c@127.0.0.1:5003");
	ASSERT_TRUE(a && b && c);
	a->id = b->id = c->id = 7;

	a->active_call = 2;
	a->tm = 300; /* busiest though newest */
	b->active_call = 0;
	b->tm = 100;
	c->active_call = 0;
	c->tm = 200;
	EXPECT_EQ(c, find_active_channel(7)); /* idle, and newer than b */

	c->tm = 100; /* b and c now tie: the list order decides */
	struct sip_channel *first = find_active_channel(7);
	EXPECT_EQ(c, first); /* c stood before b after the last sort */
	EXPECT_EQ(nullptr, find_active_channel(8));
}

TEST_F(ChannelTest, TrunkRecordAndPeerLookup)
{
	start("{\"trunk_default_password\":\"dflt\"}");
	struct sip_channel *t = trunk(5, "sip:trunk@127.0.0.1", nullptr);
	ASSERT_NE(nullptr, t);
	EXPECT_TRUE(t->peer);
	EXPECT_EQ(0, t->url.port);
	EXPECT_EQ(5060, sa_port(&t->dst));
	EXPECT_STREQ("dflt", t->password);
	EXPECT_STREQ("example.test", t->host);
	EXPECT_EQ(SIP_TRANSP_UDP, t->tp);
	EXPECT_EQ(60, t->expire);

	struct sa src;
	struct pl user;
	sa_set_str(&src, "127.0.0.1", 5060);
	pl_set_str(&user, "trunk");
	EXPECT_EQ(t, find_peer_channel(&src, &user));
	pl_set_str(&user, "trunk2");
	EXPECT_EQ(nullptr, find_peer_channel(&src, &user));
	pl_set_str(&user, "trunk");
	sa_set_port(&src, 5061);
	EXPECT_EQ(nullptr, find_peer_channel(&src, &user));

	struct sip_channel *tcp =
		trunk(6, "sip:x@127.0.0.1:5070;transport=tcp");
	ASSERT_NE(nullptr, tcp);
	EXPECT_EQ(SIP_TRANSP_TCP, tcp->tp);
	EXPECT_STREQ("pw", tcp->password);

	/* No transport of that kind: no local address, no channel. */
	EXPECT_NE(0, add_channel("sip:y@127.0.0.1:5071;transport=tls",
				 "sip:me@x", 7, false, "pw"));
	EXPECT_EQ(nullptr, find_active_channel(7));
}

TEST_F(ChannelTest, AddingAgainReusesAndBadFromRemoves)
{
	start(nullptr);
	struct sip_channel *t = trunk(5, "sip:one@127.0.0.1:5001");
	ASSERT_NE(nullptr, t);
	struct sip_channel *again = trunk(5, "sip:two@127.0.0.1:5002");
	EXPECT_EQ(t, again); /* same record, new location */
	EXPECT_EQ(nullptr,
		  find_channel_by_location(5, "sip:one@127.0.0.1:5001"));

	EXPECT_NE(0, add_channel("sip:two@127.0.0.1:5002", "<<not a uri", 5,
				 false, "pw"));
	EXPECT_EQ(nullptr, find_active_channel(5));
	EXPECT_NE(0, add_channel(nullptr, "sip:me@x", 9, false, "pw"));
	EXPECT_EQ(nullptr, find_active_channel(9));

	EXPECT_EQ(0, remove_channel(42));
	trunk(3, "sip:three@127.0.0.1:5003");
	EXPECT_EQ(0, remove_channel(3));
	EXPECT_EQ(nullptr, find_active_channel(3));
}

} /* namespace */
