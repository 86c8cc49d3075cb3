/*
 * The SIP stack and its transports: TLS context, listeners on the host's
 * addresses, the session socket, the trace window and the stack's close.
 * The call engine's start and stop (core/engine.cpp) run these steps in
 * their order. Main thread only; sip_stack_destroy runs after both loops
 * have ended.
 */
#include <re.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>
#include "sip/call_stack.h"
#include "sip/call_stack_internal.h"
#include "sip/call_conn.h"
#include "sip/call_sip.h"
#include "sip/call_tls.h"
#include "cxx/json.h"

#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

#define SOFTWARE "Varnock v1.0.0 (x86_64/linux)"

enum {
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

struct sip *sip;		/* owned; see sip_stack_destroy */
struct sipsess_sock *sess_sock; /* owned */
static struct tls *tls;		/* owned */
static struct sip_log *sip_log; /* owned */

static unsigned stopping; /* Retry-After of the 503; 0 while running */
static bool closed;	  /* sip_close has consumed our reference */
static bool exited;	  /* the stack revived itself for us to drop */

/* ---- start-up ------------------------------------------------------ */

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

int sip_trace_init(void)
{
	sip_log = static_cast<struct sip_log *>(
		mem_zalloc(sizeof(struct sip_log), NULL));
	if (!sip_log)
		return ENOMEM;
	sa_init(&sip_log->sa, AF_INET);
	return 0;
}

int sip_stack_alloc(struct dnsc *dnsc)
{
	int err = sip_alloc(&sip, dnsc, SIP_HASH_SIZE, SIP_HASH_SIZE,
			    SIP_HASH_SIZE, SOFTWARE, exit_handler, NULL);
	if (err) {
		DEBUG_WARNING("sip stack failed (%m)\n", err);
		return err;
	}
	return 0;
}

int sip_stack_listen(const struct odict *conf, sip_req_check_h *checkh,
		     sipsess_conn_h *connh)
{
	/* A TLS setting that does not load stops the start. */
	int err = call_tls_alloc(&tls, conf);
	if (err)
		return err;
	try {
		err = sip_listen_all(conf, local_addresses());
	} catch (const std::bad_alloc &) {
		DEBUG_WARNING("interface list: out of memory\n");
		err = ENOMEM;
	}
	if (err)
		return err;

	err = sip_checks_init(sip, checkh);
	if (err) {
		DEBUG_WARNING("request checks failed (%m)\n", err);
		return err;
	}
	err = sipsess_listen(&sess_sock, sip, SESS_HASH_SIZE, connh, NULL);
	if (err) {
		DEBUG_WARNING("session socket failed (%m)\n", err);
		return err;
	}
	return 0;
}

void sip_stack_fallback(void)
{
	int err = sip_fallback_init(sip);
	if (err)
		DEBUG_WARNING("fallback listener failed (%m)\n", err);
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

void sip_stack_stopping(unsigned retry_after)
{
	stopping = retry_after;
}

bool sip_stopping_reply(const struct sip_msg *msg)
{
	if (!stopping || !sip)
		return false;
	(void)sip_treplyf(
		NULL, NULL, sip, msg, false, 503, "Service Unavailable",
		"Retry-After: %u\r\nContent-Length: 0\r\n\r\n", stopping);
	return true;
}

void sip_stack_close(void)
{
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

void sip_stack_unlisten(void)
{
	sip_checks_close();
	call_conn_close();
}

void sip_stack_destroy(void)
{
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
	call_tls_close();
	tls = static_cast<struct tls *>(mem_deref(tls));
	sip_log = static_cast<struct sip_log *>(mem_deref(sip_log));
}
