/*
 * The SIP stack and its transports: TLS context, listeners on the host's
 * addresses, the session socket, STUN, the trace window and the shutdown.
 * Main thread only; sip_destroy runs after both loops have ended.
 */
#include <re.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>
#include "call/call.h"
#include "action/call_action.h"
#include "sip/call_conn.h"
#include "call/call_internal.h"
#include "call/call_relay.h"
#include "sip/call_sip.h"
#include "registrar/channel.h"
#include "call/stun.h"
#include "audio/vad.h"
#include "cxx/json.h"

#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

#define SOFTWARE "Varnock v1.0.0 (x86_64/linux)"
#define TLS_CN "Quorrin"
/* Public STUN server used when the configuration names none. */
#define STUN_DEFAULT_HOST "stun.l.google.com"

enum {
	STUN_DEFAULT_PORT = 19302,
	RTP_START_DFLT = 10000,
	RTP_END_DFLT = 12000,
	/* While stopping, how often the stack looks for calls left. */
	TERMINATE_POLL_MS = 250,
	/* Seconds the running calls may take to end once a stop is asked
	 * for ("shutdown_drain"). */
	SHUTDOWN_DRAIN_DFLT = 30,
	SHUTDOWN_DRAIN_MAX = 86400,
	/*
	 * Hash sizes of the stack's transaction and connection tables. A
	 * final reply keeps its server transaction for 32 s on UDP, so a busy
	 * registrar holds hundreds of thousands: small tables turn every
	 * lookup into a long list walk.
	 */
	SIP_HASH_SIZE = 4096,
	/* Sessions by Call-ID: thousands live at once. */
	SESS_HASH_SIZE = 4096,
};

/* Trace window and filter, set by the control API's settings command. */
struct sip_log {
	time_t tm;    /* start of the window */
	int duration; /* seconds */
	struct sa sa; /* filter; IPv4 any = none, port 0 = address only */
};

struct sip *sip;		/* owned; see sip_destroy */
struct sipsess_sock *sess_sock; /* owned */
static struct tls *tls;		/* owned */
int rtp_start = RTP_START_DFLT;
int rtp_end = RTP_END_DFLT;
struct stun_sess *stun_sess;	/* owned; NULL without STUN */
static struct sip_log *sip_log; /* owned */

static struct tmr etmr;
static struct tmr drain_tmr; /* the drain's time-out */
static unsigned shutdown_drain = SHUTDOWN_DRAIN_DFLT; /* seconds */
bool exiting;
bool drain_over;
static bool channels_up; /* channels_init ran and channel_destroy not yet */
static bool closed;	 /* sip_close has consumed our reference */
static bool exited;	 /* the stack revived itself for us to drop */

/* ---- start-up ------------------------------------------------------ */

static void tls_allocate(void)
{
	int err = tls_alloc(&tls, TLS_METHOD_SSLV23, NULL, NULL);
	if (!err)
		err = tls_set_selfsigned_rsa(tls, TLS_CN, 2048);
	if (err) {
		DEBUG_WARNING("tls context failed (%m)\n", err);
		tls = static_cast<struct tls *>(mem_deref(tls));
	}
}

/* The configured address of a transport: any address and the standard
 * port when the key is missing or does not decode. */
static struct sa listen_config(const struct odict *conf, enum sip_transp tp)
{
	const char *key = tp == SIP_TRANSP_UDP	 ? "udp_listen"
			  : tp == SIP_TRANSP_TCP ? "tcp_listen"
						 : "tls_listen";
	uint16_t dport = tp == SIP_TRANSP_TLS ? 5061 : 5060;
	struct sa cfg;
	const char *val = cxx::odict_str(conf, key);
	if (!val || sa_decode(&cfg, val, std::strlen(val))) {
		sa_init(&cfg, AF_INET);
		sa_set_port(&cfg, dport);
	}
	return cfg;
}

/* Listen on ip if the transport's configured address covers it; 0 when
 * it does not, or the error of a listener that cannot be opened. */
static int sip_listen_on_ip(const struct sa *cfg, const struct sa *ip,
			    enum sip_transp tp)
{
	if (!sa_is_any(cfg) && !sa_cmp(cfg, ip, SA_ADDR))
		return 0;

	struct sa laddr = *ip;
	sa_set_port(&laddr, sa_port(cfg));
	int err =
		tp == SIP_TRANSP_TLS
			? (tls ? sip_transp_add(sip, tp, &laddr, tls) : EINVAL)
			: sip_transp_add(sip, tp, &laddr);
	if (err)
		DEBUG_WARNING("sip listen on %s %J failed: %m\n",
			      sip_transp_name(tp), &laddr, err);
	else
		DEBUG_INFO("sip listen on %s %J  \n", sip_transp_name(tp),
			   &laddr);
	return err;
}

/*
 * A listener on every address the configuration names: a switch that
 * cannot take calls on one of them must not start as if it could.
 */
static int sip_listen_all(const struct odict *conf,
			  const std::vector<struct sa> &ips)
{
	for (enum sip_transp tp :
	     {SIP_TRANSP_UDP, SIP_TRANSP_TCP, SIP_TRANSP_TLS}) {
		struct sa cfg = listen_config(conf, tp);
		bool found = sa_is_any(&cfg);
		for (const struct sa &ip : ips) {
			found = found || sa_cmp(&cfg, &ip, SA_ADDR);
			int err = sip_listen_on_ip(&cfg, &ip, tp);
			if (err)
				return err;
		}
		if (!found) {
			DEBUG_WARNING("sip listen on %s %J failed: "
				      "no address of this host is %j\n",
				      sip_transp_name(tp), &cfg, &cfg);
			return EADDRNOTAVAIL;
		}
	}
	return 0;
}

static bool net_addr_handler(const char *ifname, const struct sa *sa,
			     void *arg) noexcept
{
	(void)ifname;
	auto *v = static_cast<std::vector<struct sa> *>(arg);
	if (sa_af(sa) == AF_INET) {
		try {
			v->push_back(*sa);
		} catch (const std::bad_alloc &) {
			return true;
		}
	}
	return false; /* go on with the next address */
}

/*
 * Every IPv4 address of the host. Outgoing UDP requests leave through the
 * first UDP transport added, whatever the destination, so the address of
 * the default route comes first and loopback last.
 */
static std::vector<struct sa> local_addresses(void)
{
	std::vector<struct sa> v;
	(void)net_getifaddrs(net_addr_handler, &v);
	struct sa dflt;
	bool have_dflt = !net_default_source_addr_get(AF_INET, &dflt);
	auto rank = [&](const struct sa &a) {
		if (have_dflt && sa_cmp(&a, &dflt, SA_ADDR))
			return 0;
		return sa_is_loopback(&a) ? 2 : 1;
	};
	std::stable_sort(v.begin(), v.end(),
			 [&](const struct sa &a, const struct sa &b) {
				 return rank(a) < rank(b);
			 });
	return v;
}

static void sip_trace_handler(bool tx, enum sip_transp tp,
			      const struct sa *src, const struct sa *dst,
			      const uint8_t *pkt, size_t len,
			      void *arg) noexcept
{
	(void)arg;
	if (!sip_log)
		return;
	time_t now = time(NULL);
	if (now > sip_log->tm + sip_log->duration) {
		/* The window has closed: stop tracing until the next. */
		sip_set_trace_handler(sip, NULL);
		return;
	}
	if (now < sip_log->tm)
		return;
	if (!sa_is_any(&sip_log->sa)) {
		int flag = sa_port(&sip_log->sa) ? SA_ALL : SA_ADDR;
		if (!sa_cmp(&sip_log->sa, src, flag) &&
		    !sa_cmp(&sip_log->sa, dst, flag))
			return;
	}
	struct tm tmv;
	char fn[64];
	if (!gmtime_r(&now, &tmv) ||
	    !strftime(fn, sizeof(fn), "logs/sip_log_%Y-%m-%d.log", &tmv))
		return;
	FILE *f = std::fopen(fn, "a");
	if (!f)
		return;
	(void)re_fprintf(f, "sip trace %d transport %s %J %J \n%b \n",
			 tx ? 1 : 0, sip_transp_name(tp), src, dst, pkt, len);
	std::fclose(f);
}

static void exit_handler(void *arg) noexcept
{
	(void)arg;
	exited = true;
	re_cancel();
	DEBUG_INFO("sip process exited \n");
}

static void stun_init(struct dnsc *dnsc, const struct odict *conf)
{
	const char *val = cxx::odict_str(conf, "stun_server");
	int err;
	if (!val) {
		err = stun_session_alloc(&stun_sess, dnsc, AF_INET,
					 STUN_DEFAULT_HOST, STUN_DEFAULT_PORT);
	} else {
		char host[256];
		uint16_t port = 0;
		err = stun_server_parse(val, host, sizeof(host), &port);
		if (err) {
			DEBUG_WARNING("stun server uri decode error %s (%m)\n",
				      val, err);
			return;
		}
		re_printf("stun server %s %d \n", host, port);
		err = stun_session_alloc(&stun_sess, dnsc, AF_INET, host,
					 port);
	}
	if (err)
		DEBUG_WARNING("stun session failed (%m)\n", err);
}

int sip_init(struct dnsc *dnsc, const struct odict *conf)
{
	sip_log = static_cast<struct sip_log *>(
		mem_zalloc(sizeof(struct sip_log), NULL));
	if (!sip_log)
		return ENOMEM;
	sa_init(&sip_log->sa, AF_INET);
	tmr_init(&etmr);
	tmr_init(&drain_tmr);
	call_conn_own();
	long long drain =
		cxx::odict_int(conf, "shutdown_drain", SHUTDOWN_DRAIN_DFLT);
	shutdown_drain = static_cast<unsigned>(std::clamp(
		drain, 0LL, static_cast<long long>(SHUTDOWN_DRAIN_MAX)));

	int err = sip_alloc(&sip, dnsc, SIP_HASH_SIZE, SIP_HASH_SIZE,
			    SIP_HASH_SIZE, SOFTWARE, exit_handler, NULL);
	if (err) {
		DEBUG_WARNING("sip stack failed (%m)\n", err);
		return err;
	}
	tls_allocate();

	call_action_init();
	call_configure(conf);
	long long rs = cxx::odict_int(conf, "rtp_start", RTP_START_DFLT);
	long long re_ = cxx::odict_int(conf, "rtp_end", RTP_END_DFLT);
	rtp_start = static_cast<int>(std::clamp(rs, 0LL, 65535LL));
	rtp_end = static_cast<int>(std::clamp(re_, 0LL, 65535LL));
	DEBUG_INFO("rtp  ports  %d  %d \n", rtp_start, rtp_end);

	try {
		err = sip_listen_all(conf, local_addresses());
	} catch (const std::bad_alloc &) {
		DEBUG_WARNING("interface list: out of memory\n");
		err = ENOMEM;
	}
	if (err)
		return err;

	err = sip_checks_init(sip);
	if (err) {
		DEBUG_WARNING("request checks failed (%m)\n", err);
		return err;
	}
	err = sipsess_listen(&sess_sock, sip, SESS_HASH_SIZE, connect_handler,
			     NULL);
	if (err) {
		DEBUG_WARNING("session socket failed (%m)\n", err);
		return err;
	}

	stun_init(dnsc, conf);

	err = channels_init(sip, conf);
	channels_up = !err;
	err = sip_fallback_init(sip);
	if (err)
		DEBUG_WARNING("fallback listener failed (%m)\n", err);

	/* Load the detector plug-in once now, so that its absence shows at
	 * start-up rather than at the first call. */
	(void)vad_load_test();
	return 0;
}

/* ---- settings ------------------------------------------------------ */

int set_sip_settings(const struct odict *settings)
{
	if (!sip_log)
		return 0;
	const struct odict_entry *e =
		settings ? odict_lookup(settings, "sip_log_delay") : nullptr;
	if (e && (e->type == ODICT_INT || e->type == ODICT_DOUBLE)) {
		sip_log->tm = time(NULL);
		sip_log->duration = static_cast<int>(std::clamp(
			cxx::odict_int(settings, "sip_log_delay", 0), 0LL,
			static_cast<long long>(INT32_MAX)));
		/* Traced only while a window is open: libre asks the socket
		 * for its address for every message it sends to a tracer. */
		sip_set_trace_handler(sip, sip_trace_handler);
	}
	e = settings ? odict_lookup(settings, "sip_log_ip") : nullptr;
	if (e) {
		const char *v = e->type == ODICT_STRING ? e->u.str : nullptr;
		if (!v || sa_decode(&sip_log->sa, v, std::strlen(v)))
			sa_init(&sip_log->sa, AF_INET);
	}
	re_printf("set sip log successfull %d %j \n", sip_log->duration,
		  &sip_log->sa);
	return 0;
}

/* ---- shutdown ------------------------------------------------------ */

static void terminate(void *arg) noexcept
{
	(void)arg;
	if (!list_isempty(&calls) || calls_alive) {
		tmr_start(&etmr, TERMINATE_POLL_MS, terminate, NULL);
		return;
	}
	tmr_cancel(&drain_tmr);
	DEBUG_INFO("no call left: closing the sip stack\n");
	list_flush(&calls);
	if (channels_up) {
		channel_destroy();
		channels_up = false;
	}
	if (sess_sock) {
		sipsess_close_all(sess_sock);
		sess_sock = static_cast<struct sipsess_sock *>(
			mem_deref(sess_sock));
	}
	sip_checks_close();
	/* Pending transactions and un-REGISTERs finish; exit_handler then
	 * stops the loop, possibly right inside this call. */
	closed = true;
	sip_close(sip, false);
}

/* The drain is over: the switch ends the calls it still has. */
static void calls_end(void)
{
	drain_over = true;
	tmr_cancel(&drain_tmr);
	unsigned n = 0;
	for (struct le *le = calls.head; le; le = le->next) {
		auto *c = static_cast<struct call *>(le->data);
		call_set_end(c, false, "shutdown", 0);
		call_release_soon(c);
		++n;
	}
	if (n)
		DEBUG_INFO("ending %u calls left\n", n);
}

static void drain_timeout(void *arg) noexcept
{
	(void)arg;
	DEBUG_INFO("drain time-out (%u s) reached\n", shutdown_drain);
	calls_end();
}

int sip_terminate(void)
{
	if (exiting) {
		/* Asked again: the calls are not waited for any longer. */
		if (!drain_over) {
			DEBUG_INFO("stop asked again: ending the drain\n");
			calls_end();
		}
		return 0;
	}
	exiting = true;
	if (!sip) {
		re_cancel(); /* no stack to wait for */
		return 0;
	}
	/* Calls still being answered count: their callers are waiting. */
	const bool calls_left = !list_isempty(&calls) || calls_alive;
	if (calls_left && shutdown_drain) {
		DEBUG_INFO("stopping: refusing new calls, waiting up to %u s "
			   "for the calls to end (%u up)\n",
			   shutdown_drain, calls_alive);
		tmr_start(&drain_tmr, shutdown_drain * 1000ULL, drain_timeout,
			  NULL);
	} else {
		calls_end();
	}
	/* With no call to wait for, the stack closes at the next loop turn. */
	tmr_start(&etmr, calls_left ? TERMINATE_POLL_MS : 0, terminate, NULL);
	return 0;
}

bool sip_stopping_reply(const struct sip_msg *msg)
{
	if (!exiting || !sip)
		return false;
	(void)sip_treplyf(NULL, NULL, sip, msg, false, 503,
			  "Service Unavailable",
			  "Retry-After: %u\r\nContent-Length: 0\r\n\r\n",
			  std::max(shutdown_drain, 1U));
	return true;
}

int sip_destroy(void)
{
	tmr_cancel(&etmr);
	tmr_cancel(&drain_tmr);
	sip_checks_close();
	call_conn_close();
	if (channels_up) {
		channel_destroy();
		channels_up = false;
	}
	sess_sock = static_cast<struct sipsess_sock *>(mem_deref(sess_sock));
	if (sip) {
		if (!closed) {
			sip_close(sip, true);
			mem_deref(sip);
		} else if (exited) {
			mem_deref(sip); /* the reference revived for us */
		}
		/* closed but not exited: others still hold the stack. */
		sip = nullptr;
	}
	tls = static_cast<struct tls *>(mem_deref(tls));
	sip_log = static_cast<struct sip_log *>(mem_deref(sip_log));
	stun_sess = static_cast<struct stun_sess *>(mem_deref(stun_sess));
	call_action_close();
	stream_close();
	relay_close();
	return 0;
}
