/* Which requests name their TLS connection for a trunk, and that the
 * handlers they are given still reach their owner. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include "sip/call_tls.h"

namespace
{

struct seen {
	int sends = 0;
	int resps = 0;
};

int send_handler(enum sip_transp tp, const struct sa *src,
		 const struct sa *dst, struct mbuf *mb, void *arg)
{
	(void)tp;
	(void)src;
	(void)dst;
	(void)mb;
	++static_cast<seen *>(arg)->sends;
	return 0;
}

void resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	++static_cast<seen *>(arg)->resps;
}

class CallTls : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, libre_init());
		ASSERT_EQ(0, odict_alloc(&conf, 8));
		ASSERT_EQ(0, call_tls_alloc(&tls, conf));
		ASSERT_NE(nullptr, tls); /* self-signed: nothing named */
		body = mbuf_alloc(64);
		ASSERT_EQ(0,
			  mbuf_write_str(body, "Content-Length: 0\r\n\r\n"));
		body->pos = 0;
	}
	void TearDown() override
	{
		call_tls_close();
		mem_deref(body);
		mem_deref(tls);
		mem_deref(conf);
		libre_close();
	}
	/* Wrap a request to uri; the copy of the body, or NULL. */
	struct mbuf *wrap(const char *uri)
	{
		struct pl pl;
		pl_set_str(&pl, uri);
		EXPECT_EQ(0, uri_decode(&route, &pl));
		sendh = send_handler;
		resph = resp_handler;
		arg = &s;
		struct mbuf *named = nullptr;
		EXPECT_EQ(0, call_tls_request_wrap(&route, body, &sendh,
						   &resph, &arg, &named));
		return named;
	}

	struct odict *conf = nullptr;
	struct tls *tls = nullptr;
	struct mbuf *body = nullptr;
	struct uri route;
	sip_send_h *sendh = nullptr;
	sip_resp_h *resph = nullptr;
	void *arg = nullptr;
	seen s;
	int trunk = 0, other = 0; /* owners */
};

TEST_F(CallTls, OnlyRequestsOverTlsToATrunkAreNamed)
{
	struct pl host = PL("trunk.example");
	ASSERT_EQ(0, call_tls_peer_set(&trunk, &host, true));
	const struct {
		const char *uri;
		bool named;
	} cases[] = {
		{"sip:trunk.example:5061;transport=tls", true},
		{"sip:TRUNK.example;transport=TLS", true},
		{"sip:trunk.example:5060", false},
		{"sip:trunk.example;transport=tcp", false},
		{"sip:elsewhere.example;transport=tls", false},
	};
	for (const auto &c : cases) {
		struct mbuf *mb = wrap(c.uri);
		EXPECT_EQ(c.named, mb != nullptr) << c.uri;
		if (!mb) {
			EXPECT_EQ(&s, arg) << c.uri;
			continue;
		}
		/* The body is the same, the owner is still called. */
		EXPECT_EQ(mbuf_get_left(body), mbuf_get_left(mb));
		EXPECT_EQ(0, std::memcmp(mbuf_buf(body), mbuf_buf(mb),
					 mbuf_get_left(mb)));
		struct sa dst;
		ASSERT_EQ(0, sa_set_str(&dst, "127.0.0.1", 5061));
		EXPECT_EQ(0, sendh(SIP_TRANSP_TLS, &dst, &dst, body, arg));
		resph(0, nullptr, arg);
		mem_deref(mb);
	}
	EXPECT_EQ(2, s.sends);
	EXPECT_EQ(2, s.resps);

	/* A trunk that goes takes its host with it. */
	call_tls_peer_clear(&trunk);
	EXPECT_EQ(nullptr, wrap("sip:trunk.example;transport=tls"));
}

TEST_F(CallTls, AHostStaysNamedWhileATrunkNamesIt)
{
	struct pl host = PL("10.0.0.7");
	ASSERT_EQ(0, call_tls_peer_set(&trunk, &host, false));
	ASSERT_EQ(0, call_tls_peer_set(&other, &host, true));
	call_tls_peer_clear(&other);
	struct mbuf *mb = wrap("sip:10.0.0.7;transport=tls");
	EXPECT_NE(nullptr, mb); /* the opting-out trunk still names it */
	mem_deref(mb);
	struct pl none = PL("");
	EXPECT_EQ(EINVAL, call_tls_peer_set(&other, &none, true));
}

TEST_F(CallTls, BrokenSettingsAreRefused)
{
	call_tls_close();
	tls = static_cast<struct tls *>(mem_deref(tls));
	const char *keys[] = {"tls_cert", "tls_key", "tls_ca_file"};
	for (const char *k : keys) {
		struct odict *o = nullptr;
		ASSERT_EQ(0, odict_alloc(&o, 8));
		ASSERT_EQ(0, odict_entry_add(o, k, ODICT_STRING,
					     "/nonexistent/file.pem"));
		struct tls *t = nullptr;
		EXPECT_NE(0, call_tls_alloc(&t, o)) << k;
		EXPECT_EQ(nullptr, t) << k;
		mem_deref(o);
	}
}

} /* namespace */
