/*
 * STUN session against a real STUN server (coturn's turnserver, started
 * on a loopback port) with the server's name answered by a DNS responder
 * in the test, so that a media record can exist before the name resolves.
 */
#include <gtest/gtest.h>
#include <re.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "call/stun.h"

extern char **environ;

namespace
{

uint16_t free_udp_port()
{
	struct sa a;
	sa_set_str(&a, "127.0.0.1", 0);
	struct udp_sock *us = nullptr;
	if (udp_listen(&us, &a, nullptr, nullptr))
		return 0;
	udp_local_get(us, &a);
	mem_deref(us);
	return sa_port(&a);
}

/* Answers A queries with 127.0.0.1 once released; nothing else. */
struct dns_responder {
	struct udp_sock *us = nullptr;
	struct sa addr;
	struct sa client;
	struct mbuf *held = nullptr; /* the query held back */
	bool release = false;
	int queries = 0;

	void answer()
	{
		if (!held)
			return;
		struct mbuf *q = held;
		held = nullptr;
		uint8_t *b = q->buf;
		size_t qlen = q->end;
		uint16_t qtype =
			static_cast<uint16_t>(b[qlen - 4] << 8 | b[qlen - 3]);
		struct mbuf *r = mbuf_alloc(qlen + 16);
		mbuf_write_mem(r, b, qlen);
		r->buf[2] = 0x81; /* QR, RD */
		r->buf[3] = 0x80; /* RA, no error */
		if (qtype == 1) {
			r->buf[7] = 1; /* ANCOUNT */
			const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0,   1, 0, 0,
					      0,    60,	  0, 4, 127, 0, 0, 1};
			mbuf_write_mem(r, rr, sizeof(rr));
		}
		r->pos = 0;
		udp_send(us, &client, r);
		mem_deref(r);
		mem_deref(q);
	}

	static void recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *d = static_cast<dns_responder *>(arg);
		++d->queries;
		d->client = *src;
		mem_deref(d->held);
		d->held = mbuf_alloc(mbuf_get_left(mb));
		mbuf_write_mem(d->held, mbuf_buf(mb), mbuf_get_left(mb));
		if (d->release)
			d->answer();
	}

	int start()
	{
		sa_set_str(&addr, "127.0.0.1", 0);
		int err = udp_listen(&us, &addr, recv, this);
		if (!err)
			err = udp_local_get(us, &addr);
		return err;
	}
	~dns_responder()
	{
		mem_deref(held);
		mem_deref(us);
	}
};

struct probe {
	struct udp_sock *us = nullptr;
	struct stun_media *m = nullptr;
	struct sa local;
	struct sa mapped;
	int estab = 0;
	int err = -1;

	static void recv(const struct sa *, struct mbuf *, void *) {}
	int open()
	{
		sa_set_str(&local, "127.0.0.1", 0);
		int e = udp_listen(&us, &local, recv, this);
		return e ? e : udp_local_get(us, &local);
	}
	~probe()
	{
		mem_deref(m);
		mem_deref(us);
	}
};

struct StunTest : ::testing::Test {
	pid_t server = -1;
	uint16_t port = 0;
	struct tmr watchdog, step;
	std::string dir; /* the server's log, PID file and output */

	void SetUp() override
	{
		ASSERT_EQ(0, libre_init());
		tmr_init(&watchdog);
		tmr_init(&step);
		if (access("/usr/bin/turnserver", X_OK))
			GTEST_SKIP() << "turnserver (coturn) is not installed";
		port = free_udp_port();
		ASSERT_NE(0, port);
		std::string p = std::to_string(port);
		char tmpl[] = "/tmp/varnock-stun-test-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		/* Its own files: a server given /dev/null as its log may
		 * rename or replace it when it rolls the log over. */
		std::string log = dir + "/turnserver.log";
		std::string pid = dir + "/turnserver.pid";
		std::string out = dir + "/turnserver.out";
		const char *argv[] = {
			"turnserver",	"-n",
			"-S",		"--listening-ip=127.0.0.1",
			"-p",		p.c_str(),
			"--no-tls",	"--no-dtls",
			"--no-cli",	"--no-stdout-log",
			"--simple-log", "--log-file",
			log.c_str(),	"--pidfile",
			pid.c_str(),	nullptr};
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
						 O_WRONLY | O_CREAT | O_APPEND,
						 0644);
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
		int err = posix_spawn(&server, "/usr/bin/turnserver", &fa,
				      nullptr, const_cast<char **>(argv),
				      environ);
		posix_spawn_file_actions_destroy(&fa);
		ASSERT_EQ(0, err);
		usleep(300 * 1000); /* binding requests are retried anyway */
	}
	void TearDown() override
	{
		tmr_cancel(&watchdog);
		tmr_cancel(&step);
		if (server > 0) {
			kill(server, SIGTERM);
			waitpid(server, nullptr, 0);
		}
		/* A failed test leaves the server's log to be read. */
		std::error_code ec;
		if (!dir.empty() && !HasFailure())
			std::filesystem::remove_all(dir, ec);
		libre_close();
	}
	static void timeout(void *) { re_cancel(); }
	void run(uint64_t ms)
	{
		tmr_start(&watchdog, ms, timeout, nullptr);
		re_main(nullptr);
		tmr_cancel(&watchdog);
	}
};

void on_estab(int err, const struct sa *map, void *arg)
{
	auto *p = static_cast<probe *>(arg);
	++p->estab;
	p->err = err;
	if (map)
		p->mapped = *map;
}

TEST_F(StunTest, MediaBeforeAndAfterResolutionEachMappedOnce)
{
	dns_responder dns;
	ASSERT_EQ(0, dns.start());
	struct dnsc *dnsc = nullptr;
	ASSERT_EQ(0, dnsc_alloc(&dnsc, nullptr, &dns.addr, 1));

	struct stun_sess *sess = nullptr;
	ASSERT_EQ(0, stun_session_alloc(&sess, dnsc, AF_INET,
					"stun.varnock.test", port));
	EXPECT_EQ(nullptr, stun_session_server(sess));

	/* A remote address other than the mapped one, and one equal to it
	 * (that socket is not behind NAT: nobody is told). */
	struct sa remote;
	sa_set_str(&remote, "192.0.2.1", 4000);
	probe before, after, same;
	ASSERT_EQ(0, before.open());
	ASSERT_EQ(0, after.open());
	ASSERT_EQ(0, same.open());
	ASSERT_EQ(0, stun_media_alloc(&before.m, sess, before.us, &remote,
				      STUN_TRANSP_UDP, on_estab, &before));
	ASSERT_EQ(0, stun_media_alloc(&same.m, sess, same.us, &same.local,
				      STUN_TRANSP_UDP, on_estab, &same));

	/* Let the name resolve only now. */
	dns.release = true;
	tmr_start(
		&step, 100,
		[](void *a) { static_cast<dns_responder *>(a)->answer(); },
		&dns);
	run(3000);
	ASSERT_NE(nullptr, stun_session_server(sess));
	EXPECT_EQ(port, sa_port(stun_session_server(sess)));
	EXPECT_EQ(1, before.estab);
	EXPECT_EQ(0, before.err);
	EXPECT_TRUE(sa_cmp(&before.mapped, &before.local, SA_ALL));

	ASSERT_EQ(0, stun_media_alloc(&after.m, sess, after.us, &remote,
				      STUN_TRANSP_UDP, on_estab, &after));
	run(2000);
	EXPECT_EQ(1, before.estab);
	EXPECT_EQ(1, after.estab);
	EXPECT_TRUE(sa_cmp(&after.mapped, &after.local, SA_ALL));
	ASSERT_NE(nullptr, stun_media_addr(after.m));
	EXPECT_TRUE(sa_cmp(stun_media_addr(after.m), &after.local, SA_ALL));

	EXPECT_EQ(0, same.estab);
	ASSERT_NE(nullptr, stun_media_addr(same.m));

	before.m = static_cast<struct stun_media *>(mem_deref(before.m));
	after.m = static_cast<struct stun_media *>(mem_deref(after.m));
	same.m = static_cast<struct stun_media *>(mem_deref(same.m));
	mem_deref(sess);
	mem_deref(dnsc);
}

TEST_F(StunTest, NumericHostResolvesAtOnce)
{
	struct sa any;
	sa_set_str(&any, "127.0.0.1", 53);
	struct dnsc *dnsc = nullptr;
	ASSERT_EQ(0, dnsc_alloc(&dnsc, nullptr, &any, 1));
	struct stun_sess *sess = nullptr;
	ASSERT_EQ(0,
		  stun_session_alloc(&sess, dnsc, AF_INET, "127.0.0.1", port));
	ASSERT_NE(nullptr, stun_session_server(sess));

	struct sa remote;
	sa_set_str(&remote, "192.0.2.1", 4000);
	probe p;
	ASSERT_EQ(0, p.open());
	ASSERT_EQ(0, stun_media_alloc(&p.m, sess, p.us, &remote,
				      STUN_TRANSP_UDP, on_estab, &p));
	run(2000);
	EXPECT_EQ(1, p.estab);
	EXPECT_TRUE(sa_cmp(&p.mapped, &p.local, SA_ALL));

	/* The session may go first: the record is left inert. */
	mem_deref(sess);
	p.m = static_cast<struct stun_media *>(mem_deref(p.m));
	mem_deref(dnsc);
}

TEST(StunArgs, RefusedWithoutOutArgumentOrClient)
{
	struct stun_sess *sess = nullptr;
	EXPECT_EQ(EINVAL,
		  stun_session_alloc(nullptr, nullptr, AF_INET, "x", 1));
	EXPECT_EQ(EINVAL, stun_session_alloc(&sess, nullptr, AF_INET, "x", 1));
	struct stun_media *m = nullptr;
	EXPECT_EQ(EINVAL, stun_media_alloc(&m, nullptr, nullptr, nullptr,
					   STUN_TRANSP_UDP, nullptr, nullptr));
}

TEST(StunServerSetting, HostAndPortOfTheUri)
{
	static const struct {
		const char *text;
		int err;
		const char *host;
		uint16_t port;
	} cases[] = {
		{"stun:stun.example.org:19302", 0, "stun.example.org", 19302},
		{"stun:stun.example.org", 0, "stun.example.org", 3478},
		{"stun:192.0.2.1:3479", 0, "192.0.2.1", 3479},
		{"stun:[2001:db8::1]:3480", 0, "2001:db8::1", 3480},
		{"stun.example.org", EINVAL, "", 0},
		{"", EINVAL, "", 0},
	};
	for (const auto &c : cases) {
		char host[256] = "";
		uint16_t port = 0;
		EXPECT_EQ(c.err,
			  stun_server_parse(c.text, host, sizeof(host), &port))
			<< c.text;
		if (c.err)
			continue;
		EXPECT_STREQ(c.host, host) << c.text;
		EXPECT_EQ(c.port, port) << c.text;
	}
	/* A host longer than the buffer is refused, not cut short. */
	std::string lng = "stun:" + std::string(300, 'a') + ":3478";
	char host[256];
	uint16_t port = 0;
	EXPECT_EQ(EOVERFLOW,
		  stun_server_parse(lng.c_str(), host, sizeof(host), &port));
	EXPECT_EQ(EINVAL,
		  stun_server_parse(nullptr, host, sizeof(host), &port));
}

} /* namespace */
