/*
 * The call registry and each call's life: allocation, the list of calls
 * and its indexes by id and by location, the call timer, the status
 * reports and the release. Main thread, except get_call and
 * get_call_list, which any thread may use under call_lock.
 */
#include <re.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include "call/call.h"
#include "call/call_internal.h"
#include "sip/call_maxfwd.h"
#include "registrar/channel.h"
#include "script/luacall.h"
#include "audio/vad.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

struct list calls; /* the call registry */
struct call_hooks call_hooks; /* the action layer's, from start-up on */

void call_hooks_register(const struct call_hooks *hooks)
{
	if (hooks)
		call_hooks = *hooks;
}

/*
 * Guards calls and call_index. It lives as long as the process: script
 * threads list the calls at any moment, also before the stack starts and
 * while the process stops, and a lock that is made and released with the
 * stack would be taken by them after its release.
 */
static std::shared_mutex call_lock;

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

/* Call objects alive, listed or not: a call still waiting for its script
 * holds a session that the stack must not be closed under. */
unsigned calls_alive;

/* ---- call registry and lifecycle ------------------------------------ */

enum {
	RTP_INACTIVITY_S = 120,
};

/* Longest life of a call in seconds ("max_call_duration"); 0: none. */
static long long max_call_duration;

unsigned call_max_legs = CALL_MAX_LEGS_DFLT;

/* An SRTP policy setting: "off", "offered" or "required"; another value
 * is logged and the default kept. */
static uint8_t srtp_mode_read(const struct odict *conf, const char *key,
			      uint8_t dflt)
{
	const char *v = cxx::odict_str(conf, key);
	if (!v)
		return dflt;
	if (!str_casecmp(v, "off"))
		return SRTP_OFF;
	if (!str_casecmp(v, "offered"))
		return SRTP_OFFERED;
	if (!str_casecmp(v, "required"))
		return SRTP_REQUIRED;
	DEBUG_WARNING("%s: \"%H\" is no SRTP policy (off, offered or "
		      "required)\n",
		      key, cxx::log_esc, v);
	return dflt;
}

void call_configure(const struct odict *conf)
{
	long long d = cxx::odict_int(conf, "max_call_duration", 0);
	max_call_duration = d > 0 ? d : 0;
	long long legs =
		cxx::odict_int(conf, "dial_max_legs", CALL_MAX_LEGS_DFLT);
	call_max_legs = static_cast<unsigned>(std::clamp(legs, 0LL, 100000LL));
	srtp_mode_plain = srtp_mode_read(conf, "srtp", SRTP_OFF);
	srtp_mode_tls = srtp_mode_read(conf, "srtp_tls", SRTP_OFFERED);
	if (call_hooks.configure)
		call_hooks.configure(conf);
	channel_set_invite_handler(process_invite);
}

void call_set_end(struct call *c, bool remote, const char *cause, int code)
{
	if (!c || c->end_cause || c->end_code)
		return;
	c->end_remote = remote;
	c->end_cause = cause;
	c->end_code = cause ? 0 : code;
}

void call_count_states(unsigned counts[4][2])
{
	std::shared_lock lk(call_lock);
	for (struct le *le = calls.head; le; le = le->next) {
		auto *c = static_cast<const struct call *>(le->data);
		if (c && c->status <= DISCONNECTED)
			++counts[c->status][c->uac ? 1 : 0];
	}
}

uint64_t call_clock_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000 +
	       static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

static void call_destructor(void *arg) noexcept;

struct call *call_alloc(void)
{
	void *mem = mem_zalloc(sizeof(struct call), call_destructor);
	if (!mem)
		return nullptr;
	auto *c = new (mem) call{};
	++calls_alive;
	tmr_init(&c->tmr);
	sa_init(&c->dst_audio, AF_INET);
	rtp_learn_init(&c->learn);
	c->audio_pt = -1;
	c->max_forwards = SIP_MAX_FORWARDS;
	c->far_receives = true;
	/* Media silence counts from the call's start, ringing included. */
	c->last_rtp_recieved = time(NULL);
	if (call_hooks.attach && call_hooks.attach(c)) {
		mem_deref(c);
		return nullptr;
	}
	return c;
}

int call_set_bridge_call_id(struct call *c, const char *id)
{
	if (!c)
		return EINVAL;
	char *copy = nullptr;
	if (id && str_dup(&copy, id))
		return ENOMEM;
	char *old;
	{
		/* The call listing reads the name from other threads. */
		std::unique_lock lk(call_lock);
		old = c->bridge_call_id;
		c->bridge_call_id = copy;
	}
	mem_deref(old);
	return 0;
}

struct call *get_call(const char *call_id)
{
	if (!call_id)
		return nullptr;
	std::shared_lock lk(call_lock);
	if (call_index_ok) {
		auto it = call_index.find(call_id);
		return it == call_index.end() ? nullptr : it->second.first;
	}
	for (struct le *le = calls.head; le; le = le->next) {
		auto *c = static_cast<struct call *>(le->data);
		if (c && c->call_id && !std::strcmp(c->call_id, call_id))
			return c;
	}
	return nullptr;
}

/* Registry membership: the list's element and one reference. */
void call_register(struct call *c)
{
	std::unique_lock lk(call_lock);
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

void call_timer_handler(void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	time_t now = time(NULL);
	/* An outbound call still ringing a second after its time-out is
	 * released at this tick (the ticks are a second apart, the first
	 * 0.9 to 1 s after its INVITE: between timeout + 1 and timeout + 2
	 * seconds after it). Counted on the monotonic clock, so that neither
	 * a step of the wall clock nor a tick that comes late lets the call
	 * go sooner. */
	if (c->timeout > 0 && (c->status == DIALING || c->status == RINGING) &&
	    call_clock_ms() - c->ring_start_ms >=
		    (static_cast<uint64_t>(c->timeout) + 1) * 1000) {
		call_set_end(c, false, "timeout", 0);
		c->destroy = true;
	}
	if (max_call_duration && c->call_time.connect_time &&
	    now - c->call_time.connect_time >= max_call_duration) {
		DEBUG_NOTICE("%s: longer than %llds, ended\n", c->call_id,
			     max_call_duration);
		call_set_end(c, false, "max_duration", 0);
		c->destroy = true;
	}
	/* A held call's silence is no sign of a dead call. An inbound call
	 * is watched from its INVITE on, so that a caller who vanishes while
	 * it rings or hears early media is released too. */
	if (c->held)
		c->last_rtp_recieved = now;
	else if ((c->status == ESTABLISHED || !c->uac) &&
		 now - c->last_rtp_recieved > RTP_INACTIVITY_S) {
		DEBUG_INFO("rtp inactivity more that 2 min for call id %s \n",
			   c->call_id);
		call_set_end(c, false, "rtp_silence", 0);
		c->destroy = true;
	}
	if (c->destroy) {
		DEBUG_INFO("call is destroying call id %s \n", c->call_id);
		mem_deref(c); /* the registry's reference */
		return;
	}
	call_timer_start(c);
	if (call_hooks.tick)
		call_hooks.tick(c);
}

/* A far end that hung up and a partner waiting on the call hear of it now,
 * not up to a second later (and a second more for each call of a bridge).
 * The tick runs only for registered calls, whose reference it drops. */
void call_release_soon(struct call *c)
{
	c->destroy = true;
	if (tmr_isrunning(&c->tmr))
		tmr_start(&c->tmr, 0, call_timer_handler, c);
}

/* A switch with thousands of calls would otherwise wake for a call's
 * tick nearly every millisecond. Rounded down to the grid, a tick is due
 * at most a second on, and the next one a second after it however late
 * the loop ran it (up to a tenth of a second). */
void call_timer_start(struct call *c)
{
	const uint64_t due = tmr_jiffies() + CALL_TIMER_MS;
	tmr_start(&c->tmr, CALL_TIMER_MS - due % CALL_TIMER_GRID_MS,
		  call_timer_handler, c);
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
	/* A call that never had its actions has told no one of itself. */
	if (call_hooks.attach && !c->act) {
		--calls_alive;
		c->~call();
		return;
	}
	c->destroy = true;
	/* Its actions end by their destructors; they report for the call by
	 * its id, so it stays listed meanwhile. */
	c->act = static_cast<struct call_actions *>(mem_deref(c->act));

	/* Releasing the session ends it by its state: 486 to an unanswered
	 * INVITE, CANCEL for a ringing outbound one, BYE otherwise. */
	call_maxfwd_forget(c->sess);
	call_reinvite_forget(c);
	c->sess = static_cast<struct sipsess *>(mem_deref(c->sess));

	c->call_time.disconnect_time = time(NULL);
	/* Whatever ended the call unnoticed: the switch released it. */
	if (drain_over)
		call_set_end(c, false, "shutdown", 0);
	else if (c->status == ESTABLISHED)
		call_set_end(c, false, "bye", 0);
	else if (c->uac)
		call_set_end(c, false, "cancel", 0);
	else
		call_set_end(c, false, nullptr, 486); /* libre's answer */
	const bool established = c->status == ESTABLISHED;
	c->status = DISCONNECTED;
	call_update(c);
	if (c->call_time.connect_time) {
		metrics_call_ended(c->end_cause, c->end_code);
		call_cdr_write(c, established);
	}

	c->stun_media =
		static_cast<struct stun_media *>(mem_deref(c->stun_media));
	c->relay_rx = static_cast<struct relay_rx *>(mem_deref(c->relay_rx));
	c->rs = static_cast<struct rtp_sock *>(mem_deref(c->rs));
	c->srtp = static_cast<struct call_srtp *>(mem_deref(c->srtp));
	c->srtp_offer =
		static_cast<struct sdp_crypto *>(mem_deref(c->srtp_offer));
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

	std::unique_lock lk(call_lock);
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
	lk.unlock();
	--calls_alive;
	c->~call();
}

static unsigned long long ull(const std::atomic<uint64_t> &v)
{
	return v.load(std::memory_order_relaxed);
}

void get_call_list(struct mbuf *mb)
{
	if (!mb)
		return;
	std::shared_lock lk(call_lock);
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
			"\"bridged\":%d,\"codec\":\"%s\","
			"\"rtp_in_packets\":%llu,\"rtp_in_lost\":%llu,"
			"\"rtp_in_jitter_ms\":%.3f,\"rtp_out_packets\":%llu,"
			"\"rtp_dropped\":%llu,\"srtp\":%s}",
			first ? "" : ",", cxx::json_str, c->call_id,
			cxx::json_str, c->bridge_call_id, cxx::json_str,
			c->caller_id, c->channel_id, cxx::json_str,
			c->locationstr, c->destroy ? 1 : 0, c->timeout,
			running ? 1 : 0,
			static_cast<unsigned long long>(
				running ? tmr_get_expire(&c->tmr) : 0),
			long{t.connect_time}, long{t.ringing_time},
			long{t.establish_time}, long{t.disconnect_time},
			c->bridged ? 1 : 0, c->codec ? c->codec : "",
			ull(c->rx.packets), ull(c->rx.lost),
			c->rx.jitter_us.load(std::memory_order_relaxed) / 1e3,
			ull(c->rtp_sent), ull(c->rtp_dropped),
			c->srtp_on ? "true" : "false");
		first = false;
	}
}

int modify_call(const char *call_id)
{
	struct call *c = get_call(call_id);
	if (!c) {
		DEBUG_INFO("call %s not found for modify \n", call_id);
		return -1;
	}
	/* The running actions are left; the next action is asked for now,
	 * or by the report of one of them once it is answered. */
	bool reports = call_hooks.modify && call_hooks.modify(c);
	DEBUG_INFO("call %s has been modified %d.\n", c->call_id,
		   reports ? 1 : 0);
	return 0;
}
