/*
 * The registrar's listener: REGISTER and MESSAGE of users, OPTIONS probes
 * and keep-alives, and CANCELs of INVITEs that wait for the script. A
 * REGISTER or MESSAGE is authenticated first (channel_proxy_auth.cpp);
 * once the validate script has accepted a request, the sender's channel
 * is recorded, a REGISTER answered with its lifetime, a MESSAGE handed to
 * the script and an INVITE to the call engine's handler.
 */
#include <re.h>
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <ctime>
#include "registrar/channel.h"
#include "registrar/channel_internal.h"
#include "core/metrics.h"
#include "sip/call_stack.h"
#include "script/luacall.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "channel"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

using cxx::json_pl;
using cxx::log_esc;
using cxx::log_esc_pl;

enum {
	USER_EXPIRES_MAX = 300, /* longest lifetime granted to a user */
};

static channel_invite_h *invite_h; /* the call engine's; NULL before */

void channel_set_invite_handler(channel_invite_h *h)
{
	invite_h = h;
}

/*
 * Final reply to a request that the registrar took. A REGISTER is answered
 * statelessly: a server transaction would keep a 32 s timer per request,
 * and libre's timer list makes every timer cost a walk past the later
 * ones, so under load the process would spend its time there. A
 * retransmitted REGISTER is simply handled again (it is idempotent). Other
 * requests keep their transaction, so that retransmissions are answered
 * from it (an INVITE's reply is resent until the ACK).
 */
int final_replyf(struct sip_strans **stp, const struct sip_msg *msg,
		 uint16_t scode, const char *reason, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct mbuf *hdrs = mbuf_alloc(256);
	int err = hdrs ? mbuf_vprintf(hdrs, fmt, ap) : ENOMEM;
	va_end(ap);
	if (!err && is_method(msg, "REGISTER")) {
		*stp = static_cast<struct sip_strans *>(mem_deref(*stp));
		err = sip_replyf(registrar_sip, msg, scode, reason, "%b",
				 hdrs->buf, hdrs->end);
	} else if (!err) {
		err = sip_treplyf(stp, NULL, registrar_sip, msg, false, scode,
				  reason, "%b", hdrs->buf, hdrs->end);
	}
	mem_deref(hdrs);
	return err;
}

static bool channel_match(struct le *le, void *arg)
{
	auto *ch = static_cast<struct sip_channel *>(le->data);
	auto *ra = static_cast<const struct reg_auth *>(arg);
	return ch->id == ra->cid && ch->tp == ra->msg->tp &&
	       sa_cmp(&ch->dst, &ra->msg->src, SA_ALL);
}

/* Leading digits as an unsigned number, saturating; false without any. */
static bool parse_expires(const struct pl *pl, uint32_t *v)
{
	uint64_t n = 0;
	size_t i = 0;
	for (; i < pl->l; ++i) {
		char c = pl->p[i];
		if (c < '0' || c > '9')
			break;
		n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'),
				       uint64_t{1} << 32);
	}
	*v = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
	return i > 0;
}

/* Whether word (lower case) is in text, in any letter case. */
static bool pl_has_word(const struct pl *text, const struct pl *word)
{
	for (size_t i = 0; i + word->l <= text->l; ++i) {
		if (!strncasecmp(text->p + i, word->p, word->l))
			return true;
	}
	return false;
}

/*
 * Lifetime asked for by a REGISTER, at most 300 s: the expires parameter
 * of its Contact when there is one (RFC 3261 10.2.1.1; many clients put
 * only that there, an un-REGISTER included), else the Expires header,
 * else 300. The Contact's address is never used.
 */
static uint32_t register_lifetime(const struct sip_msg *msg)
{
	uint32_t v = USER_EXPIRES_MAX;
	const struct sip_hdr *ch = sip_msg_hdr(msg, SIP_HDR_CONTACT);
	struct sip_addr addr;
	struct pl pv;
	/* Decoding the Contact is most of the work; a header without the
	 * word cannot have the parameter. */
	static const struct pl word = PL("expires");
	if (ch && pl_has_word(&ch->val, &word) &&
	    !sip_addr_decode(&addr, &ch->val) &&
	    !msg_param_decode(&addr.params, "expires", &pv) &&
	    parse_expires(&pv, &v))
		return std::min<uint32_t>(v, USER_EXPIRES_MAX);
	if (pl_isset(&msg->expires) && parse_expires(&msg->expires, &v))
		return std::min<uint32_t>(v, USER_EXPIRES_MAX);
	return USER_EXPIRES_MAX;
}

/* The request passed digest authentication as channel cid. */
void handle_authenticated(struct reg_auth *ra, int cid, const char *host)
{
	const struct sip_msg *msg = ra->msg;
	const bool reg = is_method(msg, "REGISTER");
	uint32_t lifetime =
		reg ? register_lifetime(msg) : uint32_t{USER_EXPIRES_MAX};

	ra->cid = cid;
	auto *ch = static_cast<struct sip_channel *>(list_ledata(
		hash_lookup(chash, channel_key(cid, &msg->src, msg->tp),
			    channel_match, ra)));
	if (!ch && nchannels >= max_channels) {
		DEBUG_WARNING(
			"channel limit %u reached, refusing %H from %J\n",
			max_channels, log_esc_pl, &ra->resp.username,
			&msg->src);
		final_replyf(&ra->st, msg, 503, "Service Unavailable",
			     "Retry-After: 60\r\nContent-Length: 0\r\n\r\n");
		return;
	}

	if (reg) {
		metrics_add(METRIC_REGISTRATIONS);
		(void)final_replyf(
			&ra->st, msg, 200, "Ok",
			"Expires: %u\r\n"
			"Allow: INVITE, ACK, CANCEL, OPTIONS, BYE\r\n"
			"Contact: <%r>;expires=%u\r\n"
			"Content-Length: 0\r\n\r\n",
			lifetime, &msg->ruri, lifetime);
	}

	if (ch) {
		expiry_cancel(ch);
	} else {
		ch = channel_alloc();
		if (!ch) {
			DEBUG_WARNING("channel alloc failed\n");
			return;
		}
		list_prepend(&channels, &ch->le, ch);
		++nchannels;
		metrics_set(METRIC_CHANNELS, nchannels);
	}

	int err = channel_set_location(ch, &ra->resp.username, msg);
	ch->id = cid;
	ch->tp = msg->tp;
	if (!str_same(ch->host, host))
		err |= set_str(&ch->host, host);
	const struct sip_hdr *uah = sip_msg_hdr(msg, SIP_HDR_USER_AGENT);
	struct pl ua;
	if (uah)
		ua = uah->val;
	else
		pl_set_str(&ua, "Unknown");
	if (!ch->ua || pl_strcmp(&ua, ch->ua)) {
		ch->ua = static_cast<char *>(mem_deref(ch->ua));
		err |= pl_strdup(&ch->ua, &ua);
	}
	ch->dst = msg->src;
	ch->src = msg->dst;
	channel_rehash(ch);
	if (err)
		DEBUG_WARNING("channel %d: out of memory\n", cid);
	ch->expire = static_cast<int>(lifetime);
	ch->tm = time(NULL);
	expiry_start(ch, uint64_t{lifetime} * 1000);

	struct pl loc;
	pl_set_str(&loc, ch->locationstr ? ch->locationstr : "");
	DEBUG_INFO("channel is registered url %H duration %d user agent %H "
		   "id %d\n",
		   log_esc_pl, &loc, ch->expire, log_esc, ch->ua, ch->id);
	notify_up(ch);

	if (is_method(msg, "INVITE")) {
		if (invite_h)
			(void)invite_h(msg, ch);
	} else if (is_method(msg, "MESSAGE")) {
		final_replyf(&ra->st, msg, 200, "OK",
			     "Content-Length: 0\r\n\r\n");
		struct pl body;
		pl_set_mbuf(&body, msg->mb);
		lua_request("/sip_user/sms", NULL, NULL, false,
			    "{\"from\":\"%H\",\"to\":\"%H\",\"body\":\"%H\","
			    "\"channel_id\":\"%d\"}",
			    json_pl, &msg->from.uri.user, json_pl,
			    &msg->to.uri.user, json_pl, &body, ch->id);
	}
}

/* ---- registrar listener -------------------------------------------- */

bool sip_msg_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)arg;
	if (is_method(msg, "REGISTER") || is_method(msg, "MESSAGE")) {
		(void)check_proxy_auth(msg);
		return true;
	}
	if (is_method(msg, "OPTIONS")) {
		/* A probe outside a dialog learns that a stopping switch takes
		 * no calls; a peer's keep-alive in a running call is answered
		 * as ever. */
		if (pl_isset(&msg->to.tag) || !sip_stopping_reply(msg))
			(void)sip_treply(NULL, registrar_sip, msg, 200, "OK");
		return true;
	}
	/* No transaction took it; it may be for an INVITE still waiting. */
	if (is_method(msg, "CANCEL"))
		return invite_cancel(msg);
	return false;
}
