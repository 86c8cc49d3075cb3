/*
 * WebSocket user agent calls: placing one through the registrar, taking
 * one from it, answering, DTMF in INFO, hanging up and the tear-down by
 * the channel's timer. Control API thread only.
 */
#define DEBUG_MODULE "sip_ua"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <cstring>
#include <new>

#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"
#include "websocket/sip_ua_internal.h"
#include "websocket/websock.h"

enum {
	DTMF_DURATION = 1600, /* ms, as the INFO body says */
	CUSER_MAX = 255,      /* contact user taken from the caller */
};

/* ---- session events ---------------------------------------------------- */

static void progress_handler(const struct sip_msg *msg, void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	DEBUG_INFO("SIPUA:session progress: %u %H channel id %s\n", msg->scode,
		   cxx::log_esc_pl, &msg->reason, ch->client_id.c_str());
	websock_send_msg(ch->client_id.c_str(),
			 "{\"event\":\"CALL\",\"status\":\"PROGRESS\","
			 "\"code\":%u,\"reason\":\"%H\" }",
			 msg->scode, cxx::json_pl, &msg->reason);
}

static void estab_handler(const struct sip_msg *msg, void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	ch->call.established = true;
	websock_send_msg(ch->client_id.c_str(),
			 "{\"event\":\"CALL\",\"status\":\"ESTABLISHED\"}");
	DEBUG_INFO("SIPUA:session established: %u %H channel id %s\n",
		   msg ? msg->scode : 0, cxx::log_esc_pl,
		   msg ? &msg->reason : nullptr, ch->client_id.c_str());
	sip_ua_media_start(ch);
}

/* INFO in the dialog: its content is not used, but it must be answered
 * or the far end resends it. */
static void info_handler(struct sip *sip, const struct sip_msg *msg,
			 void *arg) noexcept
{
	(void)arg;
	(void)sip_treply(nullptr, sip, msg, 200, "OK");
}

static void refer_handler(struct sip *sip, const struct sip_msg *msg,
			  void *arg) noexcept
{
	(void)sip;
	auto *ch = static_cast<struct ua_channel *>(arg);
	DEBUG_INFO("SIPUA:refer ignored for client id %s %H\n",
		   ch->client_id.c_str(), cxx::log_esc_pl, &msg->to.uri.user);
}

static void close_handler(int err, const struct sip_msg *msg,
			  void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	const char *cid = ch->client_id.c_str();
	if (err || !msg) {
		DEBUG_INFO("SIPUA:session closed: %m call id %s \n", err,
			   ch->call.call_id.c_str());
		websock_send_msg(cid,
				 "{\"event\":\"CALL\",\"status\":\"HANGUP\","
				 "\"error\":%d}",
				 err);
	} else {
		DEBUG_INFO("SIPUA:session closed: %u %H %s \n", msg->scode,
			   cxx::log_esc_pl, &msg->reason,
			   ch->call.call_id.c_str());
		websock_send_msg(cid,
				 "{\"event\":\"CALL\",\"status\":\"HANGUP\","
				 "\"code\":%u,\"reason\":\"%H\" }",
				 msg->scode, cxx::json_pl, &msg->reason);
	}
	ch->call.destroy = true;
}

/* ---- placing a call ---------------------------------------------------- */

int sip_ua_call(struct ua_channel *ch, const char *dest, const char *media_id)
{
	struct ua_call *call = &ch->call;
	/* A call that has ended but waits for its tear-down goes now, so
	 * that a redial right after a hang-up is placed at once. */
	if (call->destroy.load() || (!call->sess && call->rs))
		destroy_call(ch);
	if (call->sess) {
		/* One call per channel; the running one goes on. */
		DEBUG_WARNING("SIPUA:call refused, a call is in progress for "
			      "client id %s \n",
			      ch->client_id.c_str());
		return EBUSY;
	}
	if (!sip_ua_user_ok(dest)) {
		DEBUG_WARNING("SIPUA:call refused, bad dest %H for client id "
			      "%s \n",
			      cxx::log_esc, dest, ch->client_id.c_str());
		return EINVAL;
	}
	if (media_id && *media_id && !sip_ua_media_id_ok(media_id)) {
		DEBUG_WARNING("SIPUA:call refused, bad media client id %H "
			      "for client id %s \n",
			      cxx::log_esc, media_id, ch->client_id.c_str());
		return EINVAL;
	}
	char *to_uri = nullptr, *from_uri = nullptr;
	struct mbuf *desc = nullptr;
	struct sa laddr;
	int err = re_sdprintf(&to_uri, "sip:%s@%r:%d%r", dest, &ch->url.host,
			      ch->url.port, &ch->url.params);
	err |= re_sdprintf(&from_uri, "sip:%s@%r:%d%s", ch->user.c_str(),
			   &ch->url.host, ch->url.port,
			   sip_transp_param(ch->tp));
	if (err) {
		err = ENOMEM;
		goto out;
	}
	if (ch->registered)
		laddr = ch->dst;
	else if ((err = sip_transp_laddr(sip_ua_sip(), &laddr, SIP_TRANSP_UDP,
					 nullptr)))
		goto out;

	err = sip_ua_desc_handler(&desc, &laddr, nullptr, ch);
	if (!err)
		err = sipsess_connect(
			&call->sess, sip_ua_sess_sock(), to_uri,
			ch->user.c_str(), from_uri, ch->user.c_str(), nullptr,
			0, "application/sdp", desc, sip_ua_auth_handler,
			ch->cred, true, sip_ua_offer_handler,
			sip_ua_answer_handler, progress_handler, estab_handler,
			info_handler, refer_handler, close_handler, ch,
			nullptr);
	if (err) {
		DEBUG_WARNING("SIPUA:sipsess_connect error %m\n", err);
		call->sess = nullptr;
		call->destroy = true;
		destroy_call(ch);
		goto out;
	}
	try {
		call->call_id = media_id ? media_id : "";
	} catch (const std::bad_alloc &) {
		call->destroy = true; /* torn down by the next tick */
	}
	DEBUG_INFO("SIPUA:sip ua call sent to %s from %s call id %s \n",
		   to_uri, from_uri, call->call_id.c_str());
out:
	mem_deref(to_uri);
	mem_deref(from_uri);
	mem_deref(desc);
	return err;
}

/* ---- taking a call ----------------------------------------------------- */

static struct ua_channel *channel_for_invite(const struct sip_msg *msg)
{
	for (struct le *le = sip_ua_channels()->head; le; le = le->next) {
		auto *ch = static_cast<struct ua_channel *>(le->data);
		if (ch->registered && sa_cmp(&ch->src, &msg->src, SA_ALL) &&
		    !pl_strcmp(&msg->uri.user, ch->user.c_str()))
			return ch;
	}
	return nullptr;
}

void sip_ua_connect_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)arg;
	struct sip *sip = sip_ua_sip();
	const struct pl *from = &msg->from.uri.user;
	const struct pl *to = &msg->to.uri.user;
	re_printf("incoming call from %H to %H \n", cxx::log_esc_pl, from,
		  cxx::log_esc_pl, to);

	struct ua_channel *ch = channel_for_invite(msg);
	if (!ch) {
		(void)sip_treply(nullptr, sip, msg, 404, "Not Found");
		DEBUG_WARNING("SIPUA:no channel found for incoming call from "
			      "%H to %H \n",
			      cxx::log_esc_pl, from, cxx::log_esc_pl, to);
		return;
	}
	struct ua_call *call = &ch->call;
	if (call->sess) {
		(void)sip_treply(nullptr, sip, msg, 486, "Busy Here");
		DEBUG_WARNING("SIPUA:incoming call busy from %H to %H \n",
			      cxx::log_esc_pl, from, cxx::log_esc_pl, to);
		return;
	}
	/* Leftovers of a call that failed before its session began. */
	if (call->rs)
		sip_ua_media_stop(call);

	(void)sip_reply(sip, msg, 100, "Trying");
	/* The caller's user part names our contact, unless it would not
	 * make a URI of its own. */
	char cuser[CUSER_MAX + 1] = "";
	(void)pl_strcpy(from, cuser, sizeof(cuser));
	if (!sip_ua_user_ok(cuser))
		str_ncpy(cuser, ch->user.c_str(), sizeof(cuser));

	int err = sipsess_accept(&call->sess, sip_ua_sess_sock(), msg, 180,
				 "Ringing", cuser, "application/sdp", nullptr,
				 sip_ua_auth_handler, ch->cred, true,
				 sip_ua_offer_handler, sip_ua_answer_handler,
				 estab_handler, info_handler, refer_handler,
				 close_handler, ch, nullptr);
	if (err) {
		call->sess = nullptr;
		(void)sip_treply(nullptr, sip, msg, 500,
				 "Server Internal Error");
		DEBUG_WARNING("SIPUA:sipsess_accept error %m\n", err);
		return;
	}
	err = sip_ua_desc_handler(&call->answer_mb, &msg->dst, &msg->src, ch);
	if (err) {
		DEBUG_WARNING("SIPUA:sipsess_accept error %m\n", err);
		call->destroy = true;
		destroy_call(ch);
		return;
	}
	sip_ua_media_offer(ch, msg);
	call->incoming = true;
	try {
		if (!ch->media_client_id.empty()) {
			call->call_id = ch->media_client_id;
		} else {
			char id[16];
			rand_str(id, sizeof(id));
			call->call_id = id;
		}
	} catch (const std::bad_alloc &) {
		call->destroy = true;
		return;
	}
	DEBUG_INFO("SIPUA:incoming call from %H to %H call id %s \n",
		   cxx::log_esc_pl, from, cxx::log_esc_pl, to,
		   call->call_id.c_str());
	websock_send_msg(ch->client_id.c_str(),
			 "{\"event\":\"CALL\",\"status\":\"INCOMING\","
			 "\"from\":\"%H\",\"to\":\"%H\",\"call_id\":\"%s\" }",
			 cxx::json_pl, from, cxx::json_pl, to,
			 call->call_id.c_str());
}

int sip_ua_accept_incoming(struct ua_channel *ch, uint16_t scode,
			   const char *reason)
{
	struct ua_call *call = &ch->call;
	const char *cid = ch->client_id.c_str();
	if (!call->incoming) {
		DEBUG_WARNING("SIPUA:no incoming call to accept for client id "
			      "%s \n",
			      cid);
		return -1;
	}
	if (!call->sess || call->destroy.load())
		return 0;

	int err = 0;
	if (scode >= 300) {
		err = sipsess_reject(call->sess, scode, reason, nullptr);
	} else if (scode >= 200) {
		if (call->established) {
			DEBUG_WARNING("SIPUA:call already established for "
				      "client id %s \n",
				      cid);
			return -1;
		}
		if (call->answer_mb)
			call->answer_mb->pos = 0;
		err = sipsess_answer(call->sess, scode, reason,
				     call->answer_mb, nullptr);
		if (!err)
			DEBUG_INFO("SIPUA:sip ua accept sent for call id %s "
				   "\n",
				   call->call_id.c_str());
	} else if (scode >= 100) {
		if (call->answer_mb)
			call->answer_mb->pos = 0;
		err = sipsess_progress(call->sess, scode, reason,
				       call->answer_mb, nullptr);
		if (!err)
			DEBUG_INFO("SIPUA:sip ua progress sent for call id "
				   "%s \n",
				   call->call_id.c_str());
	}
	if (err)
		DEBUG_WARNING("SIPUA:sip ua accept error %d \n", err);
	return err;
}

/* ---- DTMF and hang-up -------------------------------------------------- */

/* RFC 4733 event code of a DTMF character; -1 for none. */
static int dtmf_event(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c == '*')
		return 10;
	if (c == '#')
		return 11;
	if (c >= 'A' && c <= 'D')
		return 12 + (c - 'A');
	return -1;
}

int sip_ua_send_dtmf(struct ua_channel *ch, const char *digits)
{
	struct ua_call *call = &ch->call;
	if (!call->sess || !call->established || call->destroy.load())
		return 0;
	if (!digits || std::strlen(digits) != 1 || dtmf_event(*digits) < 0) {
		DEBUG_INFO("SIPUA:dtmf ignored, not one digit, for client id "
			   "%s \n",
			   ch->client_id.c_str());
		return 0;
	}
	struct mbuf *mb = mbuf_alloc(64);
	if (!mb)
		return ENOMEM;
	int err = mbuf_printf(mb, "Signal=%c\r\nDuration=%d\r\n", *digits,
			      DTMF_DURATION);
	mb->pos = 0;
	if (!err)
		err = sipsess_info(call->sess, "application/dtmf-relay", mb,
				   nullptr, nullptr);
	mem_deref(mb);
	struct sa dst;
	{
		std::scoped_lock lk(call->dst_lock);
		dst = call->dst_audio;
	}
	if (err)
		DEBUG_WARNING("SIPUA:dtmf error %m\n", err);
	else
		DEBUG_INFO("SIPUA:sent dtmf event %d duration %d to %J \n",
			   dtmf_event(*digits), DTMF_DURATION, &dst);
	return err;
}

void sip_ua_hangup(struct ua_channel *ch)
{
	if (ch->call.sess) {
		/* At once, not on the next tick: the client may dial again
		 * straight away. */
		ch->call.destroy = true;
		DEBUG_INFO("SIPUA:sip ua hangup sent for client id %s \n",
			   ch->client_id.c_str());
		destroy_call(ch);
		return;
	}
	DEBUG_WARNING("SIPUA:sip ua hangup no active call for client id %s \n",
		      ch->client_id.c_str());
}

void destroy_call(struct ua_channel *ch)
{
	struct ua_call *call = &ch->call;
	if (!call->sess) {
		/* No session: only media prepared for one that never
		 * began may be left. */
		sip_ua_media_stop(call);
		call->destroy = false;
		return;
	}
	call->destroy = true;
	sip_ua_media_stop(call);
	/* libre ends the session towards the far end by its state. */
	call->sess = static_cast<struct sipsess *>(mem_deref(call->sess));
	call->call_id.clear();
	call->answer_mb =
		static_cast<struct mbuf *>(mem_deref(call->answer_mb));
	call->destroy = false;
	call->established = false;
	call->incoming = false;
	DEBUG_INFO("SIPUA:call destroyed \n");
}
