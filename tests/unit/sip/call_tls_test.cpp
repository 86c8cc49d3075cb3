/* Which requests name their TLS connection for a trunk, and that the
 * handlers they are given still reach their owner. */
#include <gtest/gtest.h>
#include <re.h>
#include <cstring>
#include <string>
#include "fixtures/audio_fixtures.h"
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

/* A TLS server on loopback presenting server.pem. */
struct tls_server {
	struct tls *tls = nullptr;
	struct tcp_sock *ts = nullptr;
	struct tcp_conn *tc = nullptr;
	struct tls_conn *sc = nullptr;
	struct sa addr;
};

void noop_estab(void *arg)
{
	(void)arg;
}

void noop_recv(struct mbuf *mb, void *arg)
{
	(void)mb;
	(void)arg;
}

void srv_close(int err, void *arg)
{
	(void)err;
	auto *s = static_cast<tls_server *>(arg);
	s->sc = static_cast<struct tls_conn *>(mem_deref(s->sc));
	s->tc = static_cast<struct tcp_conn *>(mem_deref(s->tc));
}

void srv_connect(const struct sa *peer, void *arg)
{
	(void)peer;
	auto *s = static_cast<tls_server *>(arg);
	if (s->tc ||
	    tcp_accept(&s->tc, s->ts, noop_estab, noop_recv, srv_close, s) ||
	    tls_start_tcp(&s->sc, s->tls, s->tc, 0))
		tcp_reject(s->ts);
}

/* The client's connection: 0 once it is up, else the error it ended
 * with. */
int handshake = -1;

void cli_estab(void *arg)
{
	(void)arg;
	handshake = 0;
	re_cancel();
}

void cli_close(int err, void *arg)
{
	(void)arg;
	handshake = err ? err : ECONNRESET;
	re_cancel();
}

void watchdog(void *arg)
{
	(void)arg;
	handshake = ETIMEDOUT;
	re_cancel();
}

/*
 * A connection named for a trunk's host checks the server's certificate
 * for that name (a DNS name here; the protocol tests cover an address):
 * the chain against tls_ca_file, the name against its DNS names.
 */
TEST_F(CallTls, ConnectionChecksTheServerForTheTrunksName)
{
	audio_fixtures::temp_dir dir;
	ASSERT_TRUE(dir.ok());
	const std::string d = "cd '" + dir.file("") + "' && ";
	const std::string ec =
		"-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
	ASSERT_TRUE(audio_fixtures::run(
		d + "openssl req -x509 " + ec +
		"-keyout ca.key -out ca.crt -subj /CN=ca -days 2"));
	ASSERT_TRUE(audio_fixtures::run(
		d + "openssl req " + ec +
		"-keyout s.key -out s.csr -subj /CN=s && "
		"printf 'subjectAltName=DNS:trunk.example\\n' > s.ext && "
		"openssl x509 -req -in s.csr -CA ca.crt -CAkey ca.key "
		"-CAcreateserial -days 2 -extfile s.ext -out s.crt >/dev/null "
		"&& "
		"cat s.crt s.key > server.pem"));

	call_tls_close();
	tls = static_cast<struct tls *>(mem_deref(tls));
	const std::string ca = dir.file("ca.crt");
	ASSERT_EQ(0, odict_entry_add(conf, "tls_ca_file", ODICT_STRING,
				     ca.c_str()));
	ASSERT_EQ(0, call_tls_alloc(&tls, conf));

	tls_server srv;
	ASSERT_EQ(0, tls_alloc(&srv.tls, TLS_METHOD_SSLV23,
			       dir.file("server.pem").c_str(), nullptr));
	ASSERT_EQ(0, sa_set_str(&srv.addr, "127.0.0.1", 0));
	ASSERT_EQ(0, tcp_listen(&srv.ts, &srv.addr, srv_connect, &srv));
	ASSERT_EQ(0, tcp_sock_local_get(srv.ts, &srv.addr));

	const struct {
		const char *host;
		bool verify;
		bool up;
	} cases[] = {
		{"trunk.example", true, true},
		{"other.example", true, false}, /* not the server's name */
		{"other.example", false, true}, /* the trunk opts out */
	};
	for (const auto &c : cases) {
		struct pl host;
		pl_set_str(&host, c.host);
		ASSERT_EQ(0, call_tls_peer_set(&trunk, &host, c.verify));
		std::string uri =
			std::string("sip:") + c.host + ";transport=tls";
		struct mbuf *mb = wrap(uri.c_str());
		ASSERT_NE(nullptr, mb);
		/* What libre's transport does for the request: the send
		 * handler, then the connection and its TLS. */
		ASSERT_EQ(0, sendh(SIP_TRANSP_TLS, &srv.addr, &srv.addr, mb,
				   arg));
		struct tcp_conn *tc = nullptr;
		struct tls_conn *sc = nullptr;
		ASSERT_EQ(0, tcp_connect(&tc, &srv.addr, cli_estab, noop_recv,
					 cli_close, nullptr));
		call_tls_conn_opened(tc, &srv.addr);
		ASSERT_EQ(0, tls_start_tcp(&sc, tls, tc, 0));
		call_tls_conn_started(sc, tls, tc);
		struct tmr wd;
		tmr_init(&wd);
		tmr_start(&wd, 5000, watchdog, nullptr);
		handshake = -1;
		(void)re_main(nullptr);
		tmr_cancel(&wd);
		EXPECT_EQ(c.up, handshake == 0)
			<< c.host << " verify " << c.verify << ": "
			<< handshake;
		mem_deref(sc);
		mem_deref(tc);
		mem_deref(mb);
		srv_close(0, &srv);
	}
	mem_deref(srv.ts);
	mem_deref(srv.tls);
}

} /* namespace */
