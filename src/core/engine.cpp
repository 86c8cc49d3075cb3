/*
 * The call engine's start, settings and stop, in order (see engine.h):
 * each step of the SIP stack's is sip/call_stack.cpp's, the steps around
 * them start and end the calls, channels, STUN and the actions' state.
 * Main thread only; sip_destroy runs after both loops have ended.
 */
#include <re.h>
#include <algorithm>
#include <cerrno>
#include "core/engine.h"
#include "call/call.h"
#include "action/call_action.h"
#include "sip/call_conn.h"
#include "sip/call_stack.h"
#include "sip/call_stack_internal.h"
#include "call/call_internal.h"
#include "call/call_relay.h"
#include "registrar/channel.h"
#include "call/stun.h"
#include "audio/vad.h"
#include "cxx/json.h"

#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

/* Public STUN server used when the configuration names none. */
#define STUN_DEFAULT_HOST "stun.l.google.com"

enum {
	STUN_DEFAULT_PORT = 19302,
	/* While stopping, how often the engine looks for calls left. */
	TERMINATE_POLL_MS = 250,
	/* Seconds the running calls may take to end once a stop is asked
	 * for ("shutdown_drain"). */
	SHUTDOWN_DRAIN_DFLT = 30,
	SHUTDOWN_DRAIN_MAX = 86400,
};

static struct tmr etmr;
static struct tmr drain_tmr; /* the drain's time-out */
static unsigned shutdown_drain = SHUTDOWN_DRAIN_DFLT; /* seconds */
static bool channels_up; /* channels_init ran and channel_destroy not yet */

/* ---- start-up ------------------------------------------------------ */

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
	int err = sip_trace_init();
	if (err)
		return err;
	tmr_init(&etmr);
	tmr_init(&drain_tmr);
	call_conn_own();
	long long drain =
		cxx::odict_int(conf, "shutdown_drain", SHUTDOWN_DRAIN_DFLT);
	shutdown_drain = static_cast<unsigned>(std::clamp(
		drain, 0LL, static_cast<long long>(SHUTDOWN_DRAIN_MAX)));

	err = sip_stack_alloc(dnsc);
	if (err)
		return err;

	/* The actions' hooks are in place before the first call exists. */
	call_action_init();
	call_configure(conf);
	long long rs = cxx::odict_int(conf, "rtp_start", RTP_START_DFLT);
	long long re_ = cxx::odict_int(conf, "rtp_end", RTP_END_DFLT);
	rtp_start = static_cast<int>(std::clamp(rs, 0LL, 65535LL));
	rtp_end = static_cast<int>(std::clamp(re_, 0LL, 65535LL));
	DEBUG_INFO("rtp  ports  %d  %d \n", rtp_start, rtp_end);

	/* An overlapping re-INVITE is the calls' to refuse, before any other
	 * listener sees it; new INVITEs start calls. */
	err = sip_stack_listen(conf, call_reinvite_check, connect_handler);
	if (err)
		return err;

	stun_init(dnsc, conf);

	err = channels_init(sip, conf);
	channels_up = !err;
	sip_stack_fallback();

	/* Load the detector plug-in once now, so that its absence shows at
	 * start-up rather than at the first call. */
	(void)vad_load_test();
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
	sip_stack_close();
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
	sip_stack_stopping(std::max(shutdown_drain, 1U));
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

int sip_destroy(void)
{
	tmr_cancel(&etmr);
	tmr_cancel(&drain_tmr);
	sip_stack_unlisten();
	if (channels_up) {
		channel_destroy();
		channels_up = false;
	}
	sip_stack_destroy();
	stun_sess = static_cast<struct stun_sess *>(mem_deref(stun_sess));
	call_action_close();
	stream_close();
	relay_close();
	return 0;
}
