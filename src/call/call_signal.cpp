/*
 * Call signalling: inbound INVITEs and the script's verdict on them, the
 * answer or rejection, outbound calls, the session's establishment,
 * progress and end, and the INFO and REFER requests within a call (the
 * credentials a call answers challenges with are call_auth.cpp's, the
 * overlapping re-INVITEs call_reinvite.cpp's). Main thread only.
 */
#include <re.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include "call/call.h"
#include "sip/call_conn.h"
#include "sip/call_maxfwd.h"
#include "call/call_internal.h"
#include "registrar/channel.h"
#include "script/luacall.h"
#include "audio/vad.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	URI_MAX = 256,
};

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
		call_set_end(c, false, "media_error", 0);
		c->destroy = true;
		return;
	}
	vad_init(&c->vad, VAD_ENGINE_TEN);
	if (!c->vad)
		DEBUG_WARNING("vad init failed\n");
	else
		re_printf("vad init  %d %d \n", int{VAD_ENGINE_TEN}, 2);
	if (call_hooks.established)
		call_hooks.established(c);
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
		call_set_end(c, true,
			     c->status == ESTABLISHED ? "bye" : "cancel", 0);
	} else if (err || !msg) {
		DEBUG_INFO("session closed: %d %s call id %s \n", err,
			   err ? std::strerror(err) : "", c->call_id);
		c->disconnect_code = err;
		/* No answer to a request, or a broken transport. */
		if (err == ETIMEDOUT)
			call_set_end(c, true, "timeout", 0);
		else
			call_set_end(c, false, "error", 0);
	} else {
		c->disconnect_code = msg->scode;
		call_set_end(c, true, nullptr, msg->scode);
		try {
			c->end_reason.assign(msg->reason.p, msg->reason.l);
		} catch (...) {
		}
		DEBUG_INFO("session closed: %u %H %s \n", msg->scode,
			   cxx::log_esc_pl, &msg->reason, c->call_id);
	}
	/* Nothing more goes to a far end that has left. A bridged call
	 * goes at once, so that its partner is released without waiting
	 * for the tick; any other at its next tick, by which time a leg
	 * being bridged has been linked (its partner then hears of it). */
	{
		std::scoped_lock lk(c->media_lock);
		c->far_receives = false;
	}
	if (call_partner(c))
		call_release_soon(c);
	else
		c->destroy = true;
}

/*
 * A key a party sent as SIP INFO goes on to the bridged call's party as an
 * INFO of the same body, as a partner would send it itself; what that
 * party answers is its own affair. Not to a call that is playing or being
 * released (nor is its audio), nor before its session is up.
 */
static void info_relay(struct call *c, const struct sip_msg *msg)
{
	struct call *t = call_partner(c);
	if (!t || t == c || !t->sess || call_playing(t) || t->destroy)
		return;
	struct mbuf *body = mbuf_alloc(mbuf_get_left(msg->mb) + 1);
	if (!body)
		return;
	int err = mbuf_write_mem(body, mbuf_buf(msg->mb),
				 mbuf_get_left(msg->mb));
	body->pos = 0;
	if (!err)
		err = sipsess_info(t->sess, "application/dtmf-relay", body,
				   nullptr, nullptr);
	mem_deref(body);
	if (err)
		DEBUG_INFO("%s: key not passed on to %s (%m)\n", c->call_id,
			   t->call_id, err);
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
	(void)sip_treply(NULL, stack, msg, 200, "OK");
	/* The key crosses a bridge that is up; this call's own gather gets
	 * it too. Outside both it is acknowledged and dropped. */
	info_relay(c, msg);
	if (c->dtmf_h && call_hooks.gathering && call_hooks.gathering(c))
		c->dtmf_h(c, event, c->dtmf_a);
}

/* ---- inbound calls ------------------------------------------------- */

static void refer_handler(struct sip *stack, const struct sip_msg *msg,
			  void *arg) noexcept;

void connect_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)arg;
	/* A stopping switch says so in a way a dispatcher in front fails
	 * over on. */
	if (sip_stopping_reply(msg))
		return;
	/* A call that has come round through switches (this one's own dial
	 * included) as often as its sender allowed (RFC 3261, 8.2.2 and
	 * 16.3): another leg would only go round again. */
	if (pl_isset(&msg->maxfwd) &&
	    !sip_maxfwd_value(&msg->maxfwd, SIP_MAX_FORWARDS)) {
		DEBUG_WARNING("INVITE from %J with no hops left\n", &msg->src);
		(void)sip_treply(NULL, sip, msg, 483, "Too Many Hops");
		return;
	}
	struct sip_channel *ch = find_peer_channel(&msg->src, &msg->uri.user);
	if (!ch) {
		/* Says 100 Trying itself, unless it challenges the INVITE. */
		(void)check_proxy_auth(msg);
		return;
	}
	(void)sip_reply(sip, msg, 100, "Trying");
	(void)process_invite(msg, ch);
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
	/* The caller gave up while the script ran, or the switch is ending
	 * its calls and would never release one registered now. */
	if (c->destroy || drain_over) {
		call_drop(c);
		return;
	}
	long long code = cxx::odict_int(dict, "code", 0);
	if (!reason || !*reason || code <= 99 || code > 699) {
		call_drop(c);
		return;
	}
	/* Ringing has nothing to hear: the caller's phone rings itself. */
	int res = call_answer(c, static_cast<int>(code), reason, code != 180);
	DEBUG_INFO("acepting incoming call with call id %s err %d \n",
		   c->call_id, res);
	if (res) {
		call_drop(c);
		return;
	}
	call_timer_start(c);
	call_register(c);
	if (call_hooks.next_action)
		call_hooks.next_action(c);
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
	/* So is an offer of media the leg's SRTP policy does not take. */
	const uint8_t srtp_mode = call_srtp_mode_for(msg->tp);
	if (call_srtp_offer_refused(msg, srtp_mode)) {
		(void)sip_treply(NULL, sip, msg, 488, "Not Acceptable Here");
		return EPROTO;
	}
	struct call *c = call_alloc();
	if (!c)
		return ENOMEM;
	c->srtp_mode = srtp_mode;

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
		c->max_forwards =
			sip_maxfwd_value(&msg->maxfwd, SIP_MAX_FORWARDS);
		err = lua_request("/call/incoming", incoming_resp_handler, c,
				  true,
				  "{\"to\":\"%H\",\"from\":\"%H\","
				  "\"channel\":\"%H\",\"channel_id\":\"%d\"}",
				  cxx::json_pl, &msg->uri.user, cxx::json_pl,
				  &msg->from.uri.user, cxx::json_str,
				  ch->locationstr, ch->id);
		c->call_time.connect_time = time(NULL);
		c->to.assign(msg->uri.user.p, msg->uri.user.l);
		metrics_add(METRIC_CALLS_STARTED_IN);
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

int call_answer(struct call *c, int code, const char *reason, bool sdp)
{
	/* A final response already sent (its ACK may still be on the way). */
	if (!c || c->uac || c->status == ESTABLISHED || c->answered)
		return 0;
	DEBUG_INFO("Answering call %s code %d reason %s \n", c->call_id, code,
		   reason);
	if (!c->sess)
		return ENOTCONN;
	if (code >= 400) {
		call_set_end(c, false, nullptr, code);
		(void)sipsess_reject(c->sess, static_cast<uint16_t>(code),
				     reason, NULL);
		c->answered = true;
		return 1;
	}
	if (code < 200 && !sdp)
		return sipsess_progress(c->sess, static_cast<uint16_t>(code),
					reason, NULL, NULL);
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
	call_set_end(c, false, nullptr, code);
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
	/* From the first answer with SDP on, the far end may send early
	 * media, and a caller it is passed on to is told so. */
	if (mbuf_get_left(msg->mb))
		c->early_media = true;
	if (call_hooks.progress)
		call_hooks.progress(c, msg->scode, reason);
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

/*
 * The hops a leg placed for parent_id may carry, or -3 when it may not
 * be placed: no such call, none left (an INVITE with none is refused
 * before it is a call, so this is a chain's end), or its legs used up.
 */
static int leg_hops(const char *parent_id, struct call **parentp)
{
	*parentp = nullptr;
	if (!parent_id || !*parent_id)
		return SIP_MAX_FORWARDS;
	struct call *p = get_call(parent_id);
	if (!p || p->destroy) {
		DEBUG_WARNING("call for %s not placed: no such call\n",
			      parent_id);
		return -3;
	}
	if (p->max_forwards <= 0) {
		DEBUG_WARNING("call for %s not placed: no hops left\n",
			      parent_id);
		return -3;
	}
	if (p->legs_placed >= call_max_legs) {
		DEBUG_WARNING("call for %s not placed: it had %u legs placed "
			      "(dial_max_legs)\n",
			      parent_id, p->legs_placed);
		return -3;
	}
	*parentp = p;
	return p->max_forwards - 1;
}

int send_call(const char *dest, const char *call_id, int channel_id,
	      const char *from, int timeout, const char *parent_id)
{
	if (drain_over || !sess_sock)
		return -1;
	struct call *parent = nullptr;
	const int hops = leg_hops(parent_id, &parent);
	if (hops < 0)
		return hops;
	/* While the switch stops, only the calls it still has place legs. */
	if (exiting && !parent)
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
		/* The offer is the placed leg's: its SRTP lines come of the
		 * policy of the trunk's or user's transport. */
		c->uac = true;
		c->srtp_mode = call_srtp_mode_for(ch->tp);
		err = desc_handler(&desc, &laddr, &ch->dst, c);
	}
	c->uac = true;
	if (!err) {
		const char *cuser = c->caller_id ? c->caller_id : "varnock";
		c->max_forwards = hops;
		call_maxfwd_expect(parent ? hops : -1);
		err = sipsess_connect(
			&c->sess, sess_sock, to_uri, cuser, from_uri, cuser,
			NULL, 0, "application/sdp", desc, auth_handler,
			c->auth, true, offer_handler, conn_answer_handler,
			progress_handler, establish_handler, info_handler,
			refer_handler, close_handler, c, NULL);
		err = call_maxfwd_placed(c->sess, err, parent ? hops : -1);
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
	try {
		c->to = dest;
		if (parent)
			c->parent_call_id = parent_id;
		const char *sid = sip_dialog_callid(sipsess_dialog(c->sess));
		if (sid)
			c->sip_call_id = sid;
	} catch (...) {
		err = ENOMEM;
	}
	metrics_add(METRIC_CALLS_STARTED_OUT);
	/* Looked up again: the session's set-up ran handlers meanwhile. */
	if (parent_id && (parent = get_call(parent_id)) != nullptr)
		++parent->legs_placed;
	c->locationstr = static_cast<char *>(mem_ref(ch->locationstr));
	c->channel_id = ch->id;
	++ch->active_call;
	/* The ring time-out counts from here, before the first tick is
	 * set. */
	c->ring_start_ms = call_clock_ms();
	call_timer_start(c);
	call_register(c);
	DEBUG_INFO("Sending new call to remote %s, uri %s, fname %s  err %d\n",
		   to_uri, from, c->caller_id, 0);
	c->call_time.connect_time = time(NULL);
	call_update(c);
	c->timeout = timeout;
	if (call_hooks.next_action)
		call_hooks.next_action(c);
	mem_deref(c); /* the registry holds it */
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
	if (call_hooks.transfer)
		call_hooks.transfer(c, &addr.uri.user);
}
