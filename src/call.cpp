/*
 * SIP stack and transports, and the call engine on top of them: the call
 * registry, inbound and outbound calls and each call's media session. The
 * stack, its listeners, the session socket, the trace, the shutdown and
 * every call handler run on the main thread; other threads only look calls
 * up under call_lock and send a play's RTP under the call's media lock.
 */
#include <re.h>
#include <rem.h>
#include <netinet/in.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "call.h"
#include "call_action.h"
#include "call_dtmf.h"
#include "call_conn.h"
#include "call_sip.h"
#include "channel.h"
#include "codec.h"
#include "luacall.h"
#include "stun.h"
#include "vad.h"
#include "wavfile.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"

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
	TERMINATE_POLL_MS = 5000,
	/*
	 * Hash sizes of the stack's transaction and connection tables. A
	 * final reply keeps its server transaction for 32 s on UDP, so a busy
	 * registrar holds hundreds of thousands: small tables turn every
	 * lookup into a long list walk.
	 */
	SIP_HASH_SIZE = 4096,
	SESS_HASH_SIZE = 32,
};

/* Trace window and filter, set by the control API's settings command. */
struct sip_log {
	time_t tm;    /* start of the window */
	int duration; /* seconds */
	struct sa sa; /* filter; IPv4 any = none, port 0 = address only */
};

static struct sip *sip;		       /* owned; see sip_destroy */
static struct sipsess_sock *sess_sock; /* owned */
static struct tls *tls;		       /* owned */
static int rtp_start = RTP_START_DFLT;
static int rtp_end = RTP_END_DFLT;
static struct stun_sess *stun_sess; /* owned; NULL without STUN */
static struct sip_log *sip_log;	    /* owned */
static struct list calls;	    /* the call registry */
static struct lock *call_lock;	    /* owned; guards calls, call_index */

/*
 * Calls by id, so that finding one (every script answer does) does not walk
 * every live call. An id maps to the oldest registered call that has it,
 * which is the one a walk of the list finds first, and counts the calls
 * that share it; the key views that call's own id text. When the index
 * cannot take an entry (out of memory) lookups walk the list again.
 */
struct call_index_entry {
	struct call *first; /* no ref: listed in calls */
	size_t count;
};
static std::unordered_map<std::string_view, call_index_entry> call_index;
static bool call_index_ok = true;

/*
 * Registered calls by channel id and location text, for the count a
 * channel gets when one of its calls ends, so that the end of a call does
 * not compare its location with every live call's. Main thread only. When
 * it cannot take an entry the count walks the list again.
 */
static std::unordered_map<std::string, unsigned> location_calls;
static bool location_calls_ok = true;

static std::string location_key(int channel_id, const char *location)
{
	std::string key = std::to_string(channel_id);
	key += '\n';
	key += location;
	return key;
}
static struct tmr etmr;
static bool exiting;
static bool channels_up; /* channels_init ran and channel_destroy not yet */
static bool closed;	 /* sip_close has consumed our reference */
static bool exited;	 /* the stack revived itself for us to drop */
/* Call objects alive, listed or not: a call still waiting for its script
 * holds a session that the stack must not be closed under. */
static unsigned calls_alive;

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

static void sip_listen_on_ip(const struct odict *conf, const struct sa *ip,
			     enum sip_transp tp)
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
	if (!sa_is_any(&cfg) && !sa_cmp(&cfg, ip, SA_ADDR))
		return;

	struct sa laddr = *ip;
	sa_set_port(&laddr, sa_port(&cfg));
	int err =
		tp == SIP_TRANSP_TLS
			? (tls ? sip_transp_add(sip, tp, &laddr, tls) : EINVAL)
			: sip_transp_add(sip, tp, &laddr);
	if (err)
		DEBUG_WARNING("sip listen on %s %J  failed \n",
			      sip_transp_name(tp), &laddr);
	else
		DEBUG_INFO("sip listen on %s %J  \n", sip_transp_name(tp),
			   &laddr);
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

static void connect_handler(const struct sip_msg *msg, void *arg) noexcept;

static void sip_trace_handler(bool tx, enum sip_transp tp,
			      const struct sa *src, const struct sa *dst,
			      const uint8_t *pkt, size_t len,
			      void *arg) noexcept
{
	(void)arg;
	if (!sip_log)
		return;
	time_t now = time(NULL);
	if (now < sip_log->tm || now > sip_log->tm + sip_log->duration)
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
	list_init(&calls);
	int err = lock_alloc(&call_lock);
	if (err)
		return err;
	sip_log = static_cast<struct sip_log *>(
		mem_zalloc(sizeof(struct sip_log), NULL));
	if (!sip_log)
		return ENOMEM;
	sa_init(&sip_log->sa, AF_INET);
	tmr_init(&etmr);

	err = sip_alloc(&sip, dnsc, SIP_HASH_SIZE, SIP_HASH_SIZE,
			SIP_HASH_SIZE, SOFTWARE, exit_handler, NULL);
	if (err) {
		DEBUG_WARNING("sip stack failed (%m)\n", err);
		return err;
	}
	tls_allocate();

	long long rs = cxx::odict_int(conf, "rtp_start", RTP_START_DFLT);
	long long re_ = cxx::odict_int(conf, "rtp_end", RTP_END_DFLT);
	rtp_start = static_cast<int>(std::clamp(rs, 0LL, 65535LL));
	rtp_end = static_cast<int>(std::clamp(re_, 0LL, 65535LL));
	DEBUG_INFO("rtp  ports  %d  %d \n", rtp_start, rtp_end);

	try {
		for (const struct sa &ip : local_addresses()) {
			sip_listen_on_ip(conf, &ip, SIP_TRANSP_UDP);
			sip_listen_on_ip(conf, &ip, SIP_TRANSP_TCP);
			sip_listen_on_ip(conf, &ip, SIP_TRANSP_TLS);
		}
	} catch (const std::bad_alloc &) {
		DEBUG_WARNING("interface list: out of memory\n");
	}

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

	sip_set_trace_handler(sip, sip_trace_handler);

	/* Load the detector plug-in once now, so that its absence shows at
	 * start-up rather than at the first call. */
	(void)vad_load_test();
	return 0;
}

/* ---- call registry and lifecycle ------------------------------------ */

enum {
	CALL_TIMER_MS = 1000,
	RTP_INACTIVITY_S = 120,
	/*
	 * A learned media source silent this long may be replaced by
	 * another one (the far end's NAT has rebound its port).
	 */
	RTP_RELEARN_MS = 2000,
	URI_MAX = 256,
};

uint64_t call_clock_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000 +
	       static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

static void call_destructor(void *arg) noexcept;

static struct call *call_alloc(void)
{
	void *mem = mem_zalloc(sizeof(struct call), call_destructor);
	if (!mem)
		return nullptr;
	auto *c = new (mem) call{};
	++calls_alive;
	tmr_init(&c->tmr);
	list_init(&c->streams);
	sa_init(&c->dst_audio, AF_INET);
	sa_init(&c->rtp_src, AF_INET);
	c->rtp_learning = true;
	c->audio_pt = -1;
	c->far_receives = true;
	/* Media silence counts from the call's start, ringing included. */
	c->last_rtp_recieved = time(NULL);
	return c;
}

struct call *get_call(const char *call_id)
{
	if (!call_id || !call_lock)
		return nullptr;
	struct call *found = nullptr;
	lock_read_get(call_lock);
	if (call_index_ok) {
		auto it = call_index.find(call_id);
		found = it == call_index.end() ? nullptr : it->second.first;
		lock_rel(call_lock);
		return found;
	}
	for (struct le *le = calls.head; le; le = le->next) {
		auto *c = static_cast<struct call *>(le->data);
		if (c && c->call_id && !std::strcmp(c->call_id, call_id)) {
			found = c;
			break;
		}
	}
	lock_rel(call_lock);
	return found;
}

/* Registry membership: the list's element and one reference. */
static void call_register(struct call *c)
{
	lock_write_get(call_lock);
	list_append(&calls, &c->le, mem_ref(c));
	c->registered = true;
	if (c->locationstr && location_calls_ok) {
		try {
			++location_calls[location_key(c->channel_id,
						      c->locationstr)];
		} catch (...) {
			location_calls_ok = false;
			location_calls.clear();
		}
	}
	if (c->call_id && call_index_ok) {
		try {
			auto [it, added] = call_index.try_emplace(
				c->call_id, call_index_entry{c, 0});
			++it->second.count;
		} catch (...) {
			call_index_ok = false;
			call_index.clear();
		}
	}
	lock_rel(call_lock);
}

/* Take c out of the index; call_lock held for writing. */
static void call_unindex(struct call *c)
{
	if (!c->call_id || !call_index_ok)
		return;
	auto it = call_index.find(c->call_id);
	if (it == call_index.end())
		return;
	call_index_entry e = it->second;
	if (e.count <= 1) {
		if (e.first == c)
			call_index.erase(it);
		return;
	}
	--e.count;
	if (e.first != c) {
		it->second = e;
		return;
	}
	/* The oldest leaves: the next one in the list takes its place, and
	 * the key moves to that call's own copy of the id. */
	struct call *next = nullptr;
	for (struct le *le = calls.head; le; le = le->next) {
		auto *o = static_cast<struct call *>(le->data);
		if (o && o != c && o->registered && o->call_id &&
		    !std::strcmp(o->call_id, c->call_id)) {
			next = o;
			break;
		}
	}
	call_index.erase(it);
	if (!next)
		return;
	e.first = next;
	try {
		call_index.emplace(next->call_id, e);
	} catch (...) {
		call_index_ok = false;
		call_index.clear();
	}
}

void call_update(struct call *c)
{
	if (!c)
		return;
	const struct call_time &t = c->call_time;
	int err = lua_request(
		"/call/status", NULL, NULL, false,
		"{\"call_id\":\"%H\",\"status\":%d,\"channel\":\"%H\","
		"\"disconnect_code\":%d,\"connect_time\":%ld,"
		"\"ringing_time\":%ld,\"establish_time\":%ld,"
		"\"disconnect_time\":%ld,\"direction\":%d}",
		cxx::json_str, c->call_id, int{c->status}, cxx::json_str,
		c->locationstr, c->disconnect_code, long{t.connect_time},
		long{t.ringing_time}, long{t.establish_time},
		long{t.disconnect_time}, c->uac ? 1 : 0);
	if (err)
		DEBUG_WARNING("%s: status report dropped (%m)\n", c->call_id,
			      err);
}

static void establish_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)msg;
	auto *c = static_cast<struct call *>(arg);
	DEBUG_INFO("session established for call %s uac %d \n", c->call_id,
		   c->uac ? 1 : 0);
	if (c->status == ESTABLISHED)
		return;
	c->status = ESTABLISHED;
	c->last_rtp_recieved = time(NULL);
	if (c->audio_pt < 0) {
		DEBUG_WARNING("no common media format found\n");
		c->destroy = true;
		return;
	}
	vad_init(&c->vad, VAD_ENGINE_TEN);
	if (!c->vad)
		DEBUG_WARNING("vad init failed\n");
	else
		re_printf("vad init  %d %d \n", int{VAD_ENGINE_TEN}, 2);
	start_action(c);
	bridge_send_response(c, 200, "OK");
	c->call_time.establish_time = time(NULL);
	call_update(c);
}

static void close_handler(int err, const struct sip_msg *msg,
			  void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (err == ECONNRESET && !msg) {
		/* The far end's BYE or CANCEL: ended by a request, which
		 * carries no status code. */
		DEBUG_INFO("session closed by the far end call id %s \n",
			   c->call_id);
		c->disconnect_code = 0;
	} else if (err || !msg) {
		DEBUG_INFO("session closed: %d %s call id %s \n", err,
			   err ? std::strerror(err) : "", c->call_id);
		c->disconnect_code = err;
	} else {
		c->disconnect_code = msg->scode;
		DEBUG_INFO("session closed: %u %H %s \n", msg->scode,
			   cxx::log_esc_pl, &msg->reason, c->call_id);
	}
	c->destroy = true;
}

static void call_timer_handler(void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	time_t now = time(NULL);
	if (c->timeout > 0 && (c->status == DIALING || c->status == RINGING) &&
	    now - c->call_time.connect_time > c->timeout)
		c->destroy = true;
	/* A held call's silence is no sign of a dead call. An inbound call
	 * is watched from its INVITE on, so that a caller who vanishes while
	 * it rings or hears early media is released too. */
	if (c->held)
		c->last_rtp_recieved = now;
	else if ((c->status == ESTABLISHED || !c->uac) &&
		 now - c->last_rtp_recieved > RTP_INACTIVITY_S) {
		DEBUG_INFO("rtp inactivity more that 2 min for call id %s \n",
			   c->call_id);
		c->destroy = true;
	}
	if (c->destroy) {
		DEBUG_INFO("call is destroying call id %s \n", c->call_id);
		mem_deref(c); /* the registry's reference */
		return;
	}
	tmr_start(&c->tmr, CALL_TIMER_MS, call_timer_handler, c);
	action_timer_call(c);
}

/* Registered calls other than c with ch's id and location text. */
static uint16_t location_count(const struct call *c,
			       const struct sip_channel *ch)
{
	if (!ch->locationstr)
		return 0;
	if (location_calls_ok) {
		try {
			auto it = location_calls.find(
				location_key(ch->id, ch->locationstr));
			return static_cast<uint16_t>(
				it == location_calls.end() ? 0 : it->second);
		} catch (...) {
			location_calls_ok = false;
			location_calls.clear();
		}
	}
	uint16_t n = 0;
	for (struct le *le = calls.head; le; le = le->next) {
		auto *o = static_cast<struct call *>(le->data);
		if (o && o != c && o->channel_id == ch->id && o->locationstr &&
		    !std::strcmp(o->locationstr, ch->locationstr))
			++n;
	}
	return n;
}

static void call_destructor(void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);

	tmr_cancel(&c->tmr);
	c->destroy = true;
	bridge_disconnect(c);

	/* The actions report for the call by its id, so it stays listed. */
	c->play = static_cast<struct play_action *>(mem_deref(c->play));
	c->gather = static_cast<struct gather_action *>(mem_deref(c->gather));
	c->dial = static_cast<struct dial_action *>(mem_deref(c->dial));
	c->bridge = static_cast<struct bridge_action *>(mem_deref(c->bridge));
	c->record = static_cast<struct record_action *>(mem_deref(c->record));
	list_flush(&c->streams);

	/* Releasing the session ends it by its state: 486 to an unanswered
	 * INVITE, CANCEL for a ringing outbound one, BYE otherwise. */
	c->sess = static_cast<struct sipsess *>(mem_deref(c->sess));

	c->call_time.disconnect_time = time(NULL);
	c->status = DISCONNECTED;
	call_update(c);

	c->stun_media =
		static_cast<struct stun_media *>(mem_deref(c->stun_media));
	c->rs = static_cast<struct rtp_sock *>(mem_deref(c->rs));
	c->sdp = static_cast<struct sdp_session *>(mem_deref(c->sdp));
	c->sdp_media = nullptr;

	if (c->registered && c->locationstr && location_calls_ok) {
		try {
			auto it = location_calls.find(
				location_key(c->channel_id, c->locationstr));
			if (it != location_calls.end() && --it->second == 0)
				location_calls.erase(it);
		} catch (...) {
			location_calls_ok = false;
			location_calls.clear();
		}
	}
	if (c->channel_id > 0) {
		struct sip_channel *ch = find_channel_by_location(
			c->channel_id, c->locationstr);
		if (ch)
			ch->active_call = location_count(c, ch);
	}

	lock_write_get(call_lock);
	if (c->registered)
		call_unindex(c);
	mem_deref(c->locationstr);
	mem_deref(c->auth);
	mem_deref(c->dec);
	DEBUG_INFO("call is destroyed  call id %s \n", c->call_id);
	mem_deref(c->call_id);
	mem_deref(c->bridge_call_id);
	mem_deref(c->caller_id);
	mem_deref(const_cast<struct sip_msg *>(c->msg));
	mem_deref(c->vad);
	list_unlink(&c->le);
	lock_rel(call_lock);
	--calls_alive;
	c->~call();
}

void get_call_list(struct mbuf *mb)
{
	if (!mb || !call_lock)
		return;
	lock_read_get(call_lock);
	bool first = true;
	for (struct le *le = calls.head; le; le = le->next) {
		auto *c = static_cast<struct call *>(le->data);
		const struct call_time &t = c->call_time;
		bool running = tmr_isrunning(&c->tmr);
		(void)mbuf_printf(
			mb,
			"%s{\"call_id\":\"%H\",\"bridge_call_id\":\"%H\","
			"\"caller_id\":\"%H\",\"channel_id\":%d,"
			"\"locationstr\":\"%H\",\"destroy\":%d,\"timeout\":%d,"
			"\"tmr_running\":%d,\"tmr_expire\":%llu,"
			"\"connect_time\":%ld,\"ringing_time\":%ld,"
			"\"establish_time\":%ld,\"disconnect_time\":%ld,"
			"\"bridged\":%d}",
			first ? "" : ",", cxx::json_str, c->call_id,
			cxx::json_str, c->bridge_call_id, cxx::json_str,
			c->caller_id, c->channel_id, cxx::json_str,
			c->locationstr, c->destroy ? 1 : 0, c->timeout,
			running ? 1 : 0,
			static_cast<unsigned long long>(
				running ? tmr_get_expire(&c->tmr) : 0),
			long{t.connect_time}, long{t.ringing_time},
			long{t.establish_time}, long{t.disconnect_time},
			c->bridge ? 1 : 0);
		first = false;
	}
	lock_rel(call_lock);
}

/* ---- media session ------------------------------------------------- */

static void rtp_recv_handler(const struct sa *src,
			     const struct rtp_header *hdr, struct mbuf *mb,
			     void *arg) noexcept;
static void mnat_rtp_estab_handler(int err, const struct sa *map,
				   void *arg) noexcept;

static void dtmf_dec_handler(char digit, void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (c->dtmf_h && !c->telev_seen)
		c->dtmf_h(c, telev_digit2code(digit), c->dtmf_a);
}

void call_dst_audio(struct call *c, struct sa *dst)
{
	std::scoped_lock lk(c->media_lock);
	*dst = c->dst_audio;
}

int call_rtp_send(struct call *c, bool ext, bool marker, uint8_t pt,
		  uint32_t ts, struct mbuf *mb)
{
	if (!c || !c->rs)
		return EINVAL;
	std::scoped_lock lk(c->media_lock);
	/* Nothing goes to a far end that takes no media (hold), nor to an
	 * address that would reach more than the far end. */
	if (!c->far_receives || !rtp_addr_usable(&c->dst_audio))
		return 0;
	return rtp_send(c->rs, &c->dst_audio, ext, marker, pt, ts, mb);
}

int call_payload_type(const struct call *c)
{
	return c ? c->audio_pt.load() : -1;
}

/* Bind the RTP socket, build the local SDP and write an offer. */
static int desc_handler(struct mbuf **descp, const struct sa *src,
			const struct sa *dst, void *arg)
{
	auto *c = static_cast<struct call *>(arg);
	if (c->rs)
		return sdp_encode(descp, c->sdp, true);

	int err = rtp_listen(&c->rs, IPPROTO_UDP, src, rtp_start, rtp_end,
			     false, rtp_recv_handler, NULL, c);
	if (err)
		return err;
	err = sdp_session_alloc(&c->sdp, rtp_local(c->rs));
	if (err)
		return err;
	err = sdp_media_add(&c->sdp_media, c->sdp, "audio",
			    sa_port(rtp_local(c->rs)), sdp_proto_rtpavp);
	if (err)
		return err;
	if (stun_sess && dst && !sa_is_linklocal(dst)) {
		if (stun_media_alloc(&c->stun_media, stun_sess,
				     rtp_sock(c->rs), dst, IPPROTO_UDP,
				     mnat_rtp_estab_handler, c))
			c->stun_media = nullptr;
	}
	err = sdp_format_add(NULL, c->sdp_media, false, "0", "PCMU", 8000, 1,
			     NULL, NULL, NULL, false, NULL);
	err |= sdp_format_add(NULL, c->sdp_media, false, "8", "PCMA", 8000, 1,
			      NULL, NULL, NULL, false, NULL);
	err |= sdp_format_add(NULL, c->sdp_media, false, "101",
			      "telephone-event", 8000, 1, NULL, NULL, NULL,
			      false, NULL);
	if (err)
		return err;
	err = sdp_encode(descp, c->sdp, true);
	if (inband_dtmf_alloc(&c->dec, 8000, dtmf_dec_handler, c))
		c->dec = nullptr;
	return err;
}

/*
 * The call's audio format: the far end's first format that is PCMU or
 * PCMA and that we carry (telephone-event, listed first or not, is no
 * audio). Decoding renumbered our formats to the far end's numbers.
 */
static const struct sdp_format *audio_format(const struct call *c)
{
	const struct list *lst = sdp_media_format_lst(c->sdp_media, false);
	for (struct le *le = lst ? lst->head : nullptr; le; le = le->next) {
		auto *f = static_cast<const struct sdp_format *>(le->data);
		const struct sdp_format *lf =
			sdp_media_lformat(c->sdp_media, f->pt);
		const char *name = f->name ? f->name : lf ? lf->name : nullptr;
		if (lf && name &&
		    (!str_casecmp(name, "PCMU") || !str_casecmp(name, "PCMA")))
			return f;
	}
	return nullptr;
}

/* The far end's SDP has been decoded: take its address, format and
 * direction, and open the learning window for the source of its media. */
static void update_media(struct call *c, const struct sdp_check *chk)
{
	const struct sa *raddr = sdp_media_raddr(c->sdp_media);
	/* The direction libre keeps is ours: the far end's "sendonly" is
	 * SDP_RECVONLY, we only receive. */
	enum sdp_dir dir = sdp_media_rdir(c->sdp_media);
	bool held = chk->hold || dir != SDP_SENDRECV;
	bool receives = !chk->hold && (dir & SDP_SENDONLY);
	{
		std::scoped_lock lk(c->media_lock);
		if (raddr && !chk->hold)
			c->dst_audio = *raddr;
		c->far_receives = receives;
	}
	if (held != c->held)
		DEBUG_INFO("%s: far end %s\n", c->call_id,
			   held ? "holds the call" : "resumes the call");
	c->held = held;
	c->rtp_learning = true;
	const struct sdp_format *f = audio_format(c);
	if (!f) {
		c->destroy = true;
		DEBUG_WARNING("no common media format found\n");
		return;
	}
	c->audio_pt = f->pt;
	/* A static payload type may come without an rtpmap: name it by our
	 * own format of that number. */
	const struct sdp_format *lf = sdp_media_lformat(c->sdp_media, f->pt);
	const struct sdp_format *nf = f->name ? f : lf ? lf : f;
	DEBUG_INFO("SDP media format: %s/%u/%u (payload type: %u)\n", nf->name,
		   nf->srate, unsigned{nf->ch}, unsigned(f->pt));
}

static int offer_handler(struct mbuf **descp, const struct sip_msg *msg,
			 void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	bool got_offer = msg && mbuf_get_left(msg->mb) > 0;
	if (got_offer) {
		/* A re-INVITE's offer may put the call on hold with an
		 * unspecified address; the first offer may not. */
		struct sdp_check chk;
		int err = sdp_body_check(
			reinterpret_cast<const char *>(mbuf_buf(msg->mb)),
			mbuf_get_left(msg->mb), msg != c->msg, &chk);
		if (!err)
			err = sdp_decode(c->sdp, msg->mb, true);
		if (err) {
			DEBUG_WARNING("%s: unusable SDP offer (%m)\n",
				      c->call_id, err);
			return err;
		}
		update_media(c, &chk);
	}
	return sdp_encode(descp, c->sdp, !got_offer);
}

static int answer_handler(const struct sip_msg *msg, void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	struct sdp_check chk;
	int err = sdp_body_check(
		reinterpret_cast<const char *>(mbuf_buf(msg->mb)),
		mbuf_get_left(msg->mb), false, &chk);
	if (!err)
		err = sdp_decode(c->sdp, msg->mb, false);
	if (err) {
		DEBUG_WARNING("%s: unusable SDP answer (%m)\n", c->call_id,
			      err);
		c->destroy = true;
		return err;
	}
	update_media(c, &chk);
	return 0;
}

static void mnat_rtp_estab_handler(int err, const struct sa *map,
				   void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (err || !map || !c->sdp_media)
		return;
	sdp_media_set_laddr(c->sdp_media, map);
	sdp_session_set_laddr(c->sdp, map);
	struct mbuf *desc = nullptr;
	if (!sdp_encode(&desc, c->sdp, true) && c->sess)
		(void)sipsess_modify(c->sess, desc);
	mem_deref(desc);
}

/* Local use of one received audio payload (position at its first byte). */
static void handle_speech(struct call *c, struct mbuf *mb, int codec)
{
	if (!c->vad && !c->rec_h && !c->dtmf_h)
		return;
	struct mbuf *pcm = nullptr;
	if (convert_to_pcm(&pcm, mb, codec))
		return;
	pcm->pos = 0;
	if (c->rec_h)
		c->rec_h(c, pcm, false, c->rec_a);
	if (c->dtmf_h && c->dec && !c->telev_seen) {
		pcm->pos = 0;
		inband_dtmf_probe(
			c->dec,
			reinterpret_cast<const int16_t *>(mbuf_buf(pcm)),
			mbuf_get_left(pcm) / 2);
	}
	if (c->vad && (c->speech_start_h || c->speech_exit_h)) {
		pcm->pos = 0;
		int r = vad_process(c->vad, pcm);
		if (r == VAD_RESULT_SPEECH_BEGIN && c->speech_start_h) {
			re_printf("speech began \n");
			c->speech_start_h(c);
		} else if (r == VAD_RESULT_SPEECH_END && c->speech_exit_h) {
			re_printf("speech end \n");
			c->speech_exit_h(c);
		}
	}
	mem_deref(pcm);
}

/* Relay one received payload to the bridged call t. */
static void call_send_rtp(struct call *t, const struct rtp_header *hdr,
			  struct mbuf *mb)
{
	int tpt = call_payload_type(t);
	if (tpt < 0 || t->play)
		return;
	size_t start = mb->pos;
	int codec = hdr->pt;
	if (!convert_codec(mb, hdr->pt, static_cast<uint8_t>(tpt))) {
		codec = tpt;
		(void)call_rtp_send(t, hdr->ext, hdr->m,
				    static_cast<uint8_t>(tpt), hdr->ts, mb);
	}
	mb->pos = start;
	if (t->rec_h) {
		struct mbuf *pcm = nullptr;
		if (!convert_to_pcm(&pcm, mb, codec)) {
			pcm->pos = 0;
			t->rec_h(t, pcm, true, t->rec_a);
			mem_deref(pcm);
		}
	}
}

/*
 * The learning window: a packet from the learned source always passes;
 * while the window is open the first packet's source becomes the learned
 * one (and the destination of our media). Anything else is dropped before
 * it can be heard, recorded, forwarded or searched for digits.
 */
static bool rtp_source_accept(struct call *c, const struct sa *src)
{
	uint64_t now = call_clock_ms();
	bool known = c->rtp_latched && sa_cmp(src, &c->rtp_src, SA_ALL);
	if (known && !c->rtp_learning) {
		c->rtp_src_ms = now;
		return true;
	}
	/* A window opened by a new SDP closes with its first packet, from
	 * whichever source; a silent learned source opens it again. */
	if (!c->rtp_learning && c->rtp_latched &&
	    now - c->rtp_src_ms >= RTP_RELEARN_MS)
		c->rtp_learning = true;
	if (!c->rtp_learning) {
		if (c->rtp_dropped++ == 0)
			DEBUG_WARNING("%s: dropping RTP from %J, media comes "
				      "from %J\n",
				      c->call_id, src, &c->rtp_src);
		return false;
	}
	c->rtp_learning = false;
	c->rtp_latched = true;
	c->rtp_src = *src;
	c->rtp_src_ms = now;
	bool moved;
	{
		std::scoped_lock lk(c->media_lock);
		moved = !sa_cmp(src, &c->dst_audio, SA_ALL);
		if (moved)
			c->dst_audio = *src;
	}
	if (moved)
		DEBUG_INFO("updating media remote ip %J \n", src);
	return true;
}

static void rtp_recv_handler(const struct sa *src,
			     const struct rtp_header *hdr, struct mbuf *mb,
			     void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (!rtp_source_accept(c, src))
		return;
	const struct sdp_format *lf = sdp_media_lformat(c->sdp_media, hdr->pt);
	c->last_rtp_recieved = time(NULL);

	if (lf && lf->name && !str_casecmp(lf->name, "telephone-event")) {
		/* The far end signals keys out of band: the same keys heard
		 * in band as well would count twice. */
		c->telev_seen = true;
		int events[2];
		int n = telev_rx_packet(&c->telev_rx, mbuf_buf(mb),
					mbuf_get_left(mb), hdr->ts, events);
		for (int i = 0; i < n; ++i) {
			DEBUG_INFO("handing telev digit %d \n", events[i]);
			if (c->dtmf_h)
				c->dtmf_h(c, events[i], c->dtmf_a);
		}
		return;
	}

	size_t start = mb->pos;
	handle_speech(c, mb, hdr->pt);
	mb->pos = start;
	if (c->bridge_call_id) {
		struct call *t = get_call(c->bridge_call_id);
		if (t && t != c)
			call_send_rtp(t, hdr, mb);
	}
	mb->pos = start;
}

static void info_handler(struct sip *stack, const struct sip_msg *msg,
			 void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay") == false) {
		(void)sip_treply(NULL, stack, msg, 488, "Not Acceptable Here");
		return;
	}
	int event;
	if (dtmf_relay_decode(reinterpret_cast<const char *>(
				      mbuf_buf(msg->mb)),
			      mbuf_get_left(msg->mb), &event)) {
		(void)sip_treply(NULL, stack, msg, 400, "Bad Request");
		return;
	}
	/* Keys outside a gather are acknowledged and dropped. */
	if (c->gather && c->dtmf_h)
		c->dtmf_h(c, event, c->dtmf_a);
	(void)sip_treply(NULL, stack, msg, 200, "OK");
}

int write_call_record(struct mbuf *mb, const char *file)
{
	FILE *f = wavfile_open(file);
	if (!f) {
		re_printf("couldn't open sound.wav for writing: %d", errno);
		return 1;
	}
	if (mb) {
		/* Copied in blocks: the position may be odd, and a sample
		 * needs its alignment. */
		int16_t block[512];
		const uint8_t *p = mbuf_buf(mb);
		size_t n = mbuf_get_left(mb) / 2;
		while (n) {
			size_t k =
				std::min(n, sizeof(block) / sizeof(block[0]));
			std::memcpy(block, p, k * 2);
			wavfile_write(f, block, static_cast<int>(k));
			p += k * 2;
			n -= k;
		}
	}
	wavfile_close(f);
	return 0;
}

/* ---- inbound calls ------------------------------------------------- */

/*
 * Credentials a call may answer a challenge with: a trunk's, and only for
 * the trunk's own realm (learned when its registration was challenged,
 * else its host), never for whatever realm a far end names. The session
 * holds its own reference, so that a BYE challenged after the call is
 * gone still finds them.
 */
struct call_auth {
	char *user;  /* owned */
	char *pass;  /* owned */
	char *realm; /* owned */
};

static void call_auth_destructor(void *arg) noexcept
{
	auto *a = static_cast<struct call_auth *>(arg);
	mem_deref(a->user);
	mem_deref(a->pass);
	mem_deref(a->realm);
}

/* The credentials of a trunk's calls; none for a channel without any. */
static int call_auth_alloc(struct call_auth **ap, const struct sip_channel *ch)
{
	if (!ch->password || !pl_isset(&ch->url.user))
		return 0;
	auto *a = static_cast<struct call_auth *>(
		mem_zalloc(sizeof(struct call_auth), call_auth_destructor));
	if (!a)
		return ENOMEM;
	int err = pl_strdup(&a->user, &ch->url.user);
	err |= str_dup(&a->pass, ch->password);
	if (ch->realm)
		err |= str_dup(&a->realm, ch->realm);
	else
		err |= pl_strdup(&a->realm, &ch->url.host);
	if (err) {
		mem_deref(a);
		return ENOMEM;
	}
	*ap = a;
	return 0;
}

static int auth_handler(char **user, char **pass, const char *realm,
			void *arg) noexcept
{
	auto *a = static_cast<struct call_auth *>(arg);
	*user = nullptr;
	*pass = nullptr;
	if (!a || !realm || str_casecmp(realm, a->realm)) {
		DEBUG_WARNING("no credentials for realm \"%H\"\n",
			      cxx::log_esc, realm);
		return EAUTH;
	}
	int err = str_dup(user, a->user);
	err |= str_dup(pass, a->pass);
	if (err) {
		*user = static_cast<char *>(mem_deref(*user));
		*pass = static_cast<char *>(mem_deref(*pass));
	}
	return err;
}

static void refer_handler(struct sip *stack, const struct sip_msg *msg,
			  void *arg) noexcept;

static void connect_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)arg;
	if (exiting) {
		(void)sip_treply(NULL, sip, msg, 404, "Not Found");
		return;
	}
	(void)sip_reply(sip, msg, 100, "Trying");
	struct sip_channel *ch = find_peer_channel(&msg->src, &msg->uri.user);
	if (ch)
		(void)process_invite(msg, ch);
	else
		(void)check_proxy_auth(msg);
}

/*
 * A call that never reached the registry, or whose script said no: end
 * its session now, so that the caller is answered at once; the rest of
 * the release follows when the last pending request lets go of it.
 */
static void call_drop(struct call *c)
{
	c->destroy = true;
	c->sess = static_cast<struct sipsess *>(mem_deref(c->sess));
}

static void incoming_resp_handler(int err, const struct odict *dict,
				  void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (err || !dict) {
		DEBUG_WARNING("incoming call script failed (%m)\n", err);
		call_drop(c);
		return;
	}
	const char *reason = cxx::odict_str(dict, "reason");
	const char *id = cxx::odict_str(dict, "call_id");
	if (!id) {
		DEBUG_WARNING("incoming call answer without call_id\n");
		call_drop(c);
		return;
	}
	c->call_id = static_cast<char *>(mem_deref(c->call_id));
	if (str_dup(&c->call_id, id)) {
		call_drop(c);
		return;
	}
	/* The caller gave up while the script ran, or the switch is shutting
	 * down and would never release a call registered now. */
	if (c->destroy || exiting) {
		call_drop(c);
		return;
	}
	long long code = cxx::odict_int(dict, "code", 0);
	if (!reason || !*reason || code <= 99 || code > 699) {
		call_drop(c);
		return;
	}
	int res = call_answer(c, static_cast<int>(code), reason);
	DEBUG_INFO("acepting incoming call with call id %s err %d \n",
		   c->call_id, res);
	if (res) {
		call_drop(c);
		return;
	}
	tmr_start(&c->tmr, CALL_TIMER_MS, call_timer_handler, c);
	call_register(c);
	get_action(c->call_id);
}

int process_invite(const struct sip_msg *msg, struct sip_channel *ch)
{
	if (!msg || !ch || !sess_sock)
		return EINVAL;
	/* An offer that the call could not carry is refused before it
	 * rings: no common audio format, or an address RTP must not go to. */
	if (mbuf_get_left(msg->mb)) {
		struct sdp_check chk;
		int err = sdp_body_check(
			reinterpret_cast<const char *>(mbuf_buf(msg->mb)),
			mbuf_get_left(msg->mb), false, &chk);
		if (err) {
			DEBUG_WARNING("INVITE from %J: unusable SDP offer (%m)\n",
				      &msg->src, err);
			(void)sip_treply(NULL, sip, msg, 488,
					 "Not Acceptable Here");
			return err;
		}
	}
	struct call *c = call_alloc();
	if (!c)
		return ENOMEM;

	int err = 0;
	if (pl_isset(&msg->from.uri.user))
		err |= pl_strdup(&c->caller_id, &msg->from.uri.user);
	err |= call_auth_alloc(&c->auth, ch);
	if (!err)
		err = sipsess_accept(&c->sess, sess_sock, msg, 180, "Ringing",
				     c->caller_id ? c->caller_id : "varnock",
				     "application/sdp", NULL, auth_handler,
				     c->auth, true, offer_handler, answer_handler,
				     establish_handler, info_handler,
				     refer_handler, close_handler, c, NULL);
	DEBUG_INFO("call accepting remote %H  err %d  %s from name %H\n",
		   cxx::log_esc_pl, &msg->ruri, err,
		   err ? std::strerror(err) : "", cxx::log_esc, c->caller_id);
	/* A caller on TCP or TLS hears the dialog's requests on its own
	 * connection; it may accept none at its Contact. */
	if (!err && !call_conn_bind(c->sess, msg->tp, &msg->src))
		(void)call_conn_watch(sip, c->sess, msg);
	if (!err) {
		struct mbuf *desc = nullptr;
		err = desc_handler(&desc, &msg->dst, &msg->src, c);
		mem_deref(desc);
	}
	if (!err) {
		c->msg = static_cast<const struct sip_msg *>(
			mem_ref(const_cast<struct sip_msg *>(msg)));
		c->uac = false;
		c->locationstr = static_cast<char *>(mem_ref(ch->locationstr));
		++ch->active_call;
		c->channel_id = ch->id;
		err = lua_request("/call/incoming", incoming_resp_handler, c,
				  true,
				  "{\"to\":\"%H\",\"from\":\"%H\","
				  "\"channel\":\"%H\",\"channel_id\":\"%d\"}",
				  cxx::json_pl, &msg->uri.user, cxx::json_pl,
				  &msg->from.uri.user, cxx::json_str,
				  ch->locationstr, ch->id);
		c->call_time.connect_time = time(NULL);
	}
	if (err) {
		DEBUG_WARNING("error in call accept remote %H caller_id %H\n",
			      cxx::log_esc_pl, &msg->ruri, cxx::log_esc,
			      c->caller_id);
		DEBUG_WARNING("call accept failed: %m\n", err);
		call_drop(c);
	}
	mem_deref(c); /* the pending request holds the call from now on */
	return err;
}

int call_answer(struct call *c, int code, const char *reason)
{
	/* A final response already sent (its ACK may still be on the way). */
	if (!c || c->uac || c->status == ESTABLISHED || c->answered)
		return 0;
	DEBUG_INFO("Answering call %s code %d reason %s \n", c->call_id, code,
		   reason);
	if (!c->sess)
		return ENOTCONN;
	if (code >= 400) {
		(void)sipsess_reject(c->sess, static_cast<uint16_t>(code),
				     reason, NULL);
		c->answered = true;
		return 1;
	}
	struct mbuf *desc = nullptr;
	int err = offer_handler(&desc, c->msg, c);
	if (err)
		return err;
	if (code >= 200 && code <= 299) {
		err = sipsess_answer(c->sess, static_cast<uint16_t>(code),
				     reason, desc, NULL);
		c->answered = !err;
	} else
		err = sipsess_progress(c->sess, static_cast<uint16_t>(code),
				       reason, desc, NULL);
	mem_deref(desc);
	return err;
}

int call_reject(struct call *c, int code, const char *reason)
{
	if (!c || !c->sess || c->answered)
		return EINVAL;
	c->answered = true;
	return sipsess_reject(c->sess, static_cast<uint16_t>(code), reason,
			      NULL);
}

/* ---- outbound calls ------------------------------------------------ */

static void progress_handler(const struct sip_msg *msg, void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	/* 100 Trying is hop by hop: the far end has not rung yet. */
	if (msg->scode <= 100)
		return;
	c->call_time.ringing_time = time(NULL);
	c->status = RINGING;
	call_update(c);
	char reason[100];
	(void)pl_strcpy(&msg->reason, reason, sizeof(reason));
	bridge_send_response(c, msg->scode, reason);
	DEBUG_INFO("session progress: %u %H call id %s\n", msg->scode,
		   cxx::log_esc_pl, &msg->reason, c->call_id);
}

/* A Request-URI user part as RFC 3261 (25.1) allows it: nothing that
 * could end the URI or the header line it is placed in. */
static bool uri_user_ok(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; ++s) {
		unsigned char ch = static_cast<unsigned char>(*s);
		if (!std::isalnum(ch) && !std::strchr("-_.!~*'()&=+$,;?/%", ch))
			return false;
	}
	return true;
}

/* The answer of a callee bound to its connection arrived there: follow
 * that connection from now on (before the ACK goes out). */
static int conn_answer_handler(const struct sip_msg *msg, void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	(void)call_conn_watch(sip, c->sess, msg);
	return answer_handler(msg, arg);
}

int send_call(const char *dest, const char *call_id, int channel_id,
	      const char *from, int timeout)
{
	if (exiting || !sess_sock)
		return -1;
	struct sip_channel *ch = find_active_channel(channel_id);
	if (!ch) {
		DEBUG_WARNING("channel id %d not found for sending call \n",
			      channel_id);
		return -1;
	}
	if (!from)
		return -2;
	if (!uri_user_ok(dest)) {
		DEBUG_WARNING("no valid destination for sending call \n");
		return EINVAL;
	}
	struct pl fpl;
	struct uri furi;
	pl_set_str(&fpl, from);
	if (uri_decode(&furi, &fpl))
		return -2;

	struct call *c = call_alloc();
	if (!c)
		return ENOMEM;

	char to_uri[URI_MAX], from_uri[URI_MAX];
	uint16_t port = ch->url.port ? ch->url.port : uint16_t{5060};
	int err = 0;
	if (re_snprintf(to_uri, sizeof(to_uri), "sip:%s@%r:%u%r",
			dest ? dest : "", &ch->url.host, unsigned{port},
			&ch->url.params) < 0 ||
	    re_snprintf(from_uri, sizeof(from_uri), "sip:%r@%r:%u%s",
			&furi.user, &ch->url.host, unsigned{port},
			sip_transp_param(ch->tp)) < 0)
		err = EOVERFLOW;
	if (!err && pl_isset(&furi.user))
		err = pl_strdup(&c->caller_id, &furi.user);
	if (!err)
		err = call_auth_alloc(&c->auth, ch);

	struct mbuf *desc = nullptr;
	if (!err) {
		struct sa laddr = ch->src;
		if (!sa_isset(&laddr, SA_ADDR) &&
		    net_default_source_addr_get(AF_INET, &laddr))
			sa_set_str(&laddr, "127.0.0.1", 0);
		err = desc_handler(&desc, &laddr, &ch->dst, c);
	}
	c->uac = true;
	if (!err) {
		const char *cuser = c->caller_id ? c->caller_id : "varnock";
		err = sipsess_connect(
			&c->sess, sess_sock, to_uri, cuser, from_uri, cuser,
			NULL, 0, "application/sdp", desc, auth_handler,
			c->auth, true, offer_handler, conn_answer_handler,
			progress_handler, establish_handler, info_handler,
			refer_handler, close_handler, c, NULL);
	}
	/* A user registered over TCP or TLS is reached on the connection it
	 * registered on (the location is its source address), and so are
	 * the requests of the dialog, whatever Contact it answers with. */
	if (!err && !ch->peer) {
		int cerr = call_conn_bind(c->sess, ch->tp, &ch->dst);
		if (cerr)
			DEBUG_WARNING("%s: callee's connection not bound "
				      "(%m)\n",
				      to_uri, cerr);
	}
	mem_deref(desc);
	if (err) {
		DEBUG_WARNING("sending call to %s failed (%m)\n", to_uri, err);
		mem_deref(c);
		return err;
	}

	err = str_dup(&c->call_id, call_id ? call_id : "");
	c->locationstr = static_cast<char *>(mem_ref(ch->locationstr));
	c->channel_id = ch->id;
	++ch->active_call;
	tmr_start(&c->tmr, CALL_TIMER_MS, call_timer_handler, c);
	call_register(c);
	DEBUG_INFO("Sending new call to remote %s, uri %s, fname %s  err %d\n",
		   to_uri, from, c->caller_id, 0);
	c->call_time.connect_time = time(NULL);
	call_update(c);
	c->timeout = timeout;
	get_action(c->call_id);
	mem_deref(c); /* the registry holds it */
	return 0;
}

int modify_call(const char *call_id)
{
	struct call *c = get_call(call_id);
	if (!c) {
		DEBUG_INFO("call %s not found for modify \n", call_id);
		return -1;
	}
	c->modify = true;
	/* A left action that reports its outcome asks for the next action
	 * once the report is answered, so that the script sees the report
	 * first. A play reports nothing: it is stopped without asking, and
	 * the request goes out here. get_action sends one request per
	 * modification, however many ask for it. */
	bool reports = c->gather || c->dial || c->record;
	play_force_end(c);
	c->gather = static_cast<struct gather_action *>(mem_deref(c->gather));
	bridge_disconnect(c);
	c->dial = static_cast<struct dial_action *>(mem_deref(c->dial));
	c->record = static_cast<struct record_action *>(mem_deref(c->record));
	list_flush(&c->streams);
	if (!reports)
		get_action(c->call_id);
	DEBUG_INFO("call %s has been modified %d.\n", c->call_id,
		   reports ? 1 : 0);
	return 0;
}

static void refer_handler(struct sip *stack, const struct sip_msg *msg,
			  void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
	struct sip_addr addr;
	if (!h || sip_addr_decode(&addr, &h->val)) {
		(void)sip_treply(NULL, stack, msg, 400, "Bad Request");
		return;
	}
	/* The scripts decide what happens; no NOTIFY follows. */
	(void)sip_treply(NULL, stack, msg, 202, "Accepted");
	re_printf("refer to %H \n", cxx::log_esc_pl, &addr.uri.user);
	transfer_call(c, &addr.uri.user);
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
		re_printf("all calls not terminated yet\n");
		tmr_start(&etmr, TERMINATE_POLL_MS, terminate, NULL);
		return;
	}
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

int sip_terminate(void)
{
	for (struct le *le = calls.head; le; le = le->next)
		static_cast<struct call *>(le->data)->destroy = true;
	exiting = true;
	if (!sip) {
		re_cancel(); /* no stack to wait for */
		return 0;
	}
	/* With no call to wait for, the stack closes at the next loop turn
	 * instead of after a first idle poll period. */
	tmr_start(&etmr, list_isempty(&calls) ? 0 : TERMINATE_POLL_MS,
		  terminate, NULL);
	re_printf("start sip termination timer \n");
	return 0;
}

int sip_destroy(void)
{
	tmr_cancel(&etmr);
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
	call_lock = static_cast<struct lock *>(mem_deref(call_lock));
	call_action_close();
	return 0;
}
