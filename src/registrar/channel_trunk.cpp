/*
 * Outbound registrations: the trunks (peers) the script names, each a
 * channel that the switch registers with the trunk's registrar, answering
 * its challenges with the trunk's password, or just remembers.
 */
#include <re.h>
#include <netdb.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include "registrar/channel.h"
#include "registrar/channel_internal.h"
#include "core/metrics.h"
#include "sip/call_tls.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "channel"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

using cxx::log_esc;
using cxx::log_esc_pl;

enum {
	TRUNK_EXPIRES = 60, /* lifetime asked of a trunk's registrar */
};

/* Credentials a trunk registration answers challenges with. */
struct trunk_auth {
	struct le le;		/* in trunk_auths; the list holds no ref */
	struct sip_channel *ch; /* no ref; NULL once the channel let go */
	char *user;		/* owned */
	char *pass;		/* owned, may be NULL */
	bool answered; /* a challenge of the current attempt was answered */
};

/* trunk_auth of the registrations, no refs */
static struct list trunk_auths;

/*
 * End the channel's registration. Its credentials stay with the
 * registration while an un-REGISTER is out, but no longer know the
 * channel.
 */
void channel_reg_release(struct sip_channel *ch)
{
	for (struct le *le = trunk_auths.head; le; le = le->next) {
		auto *ta = static_cast<struct trunk_auth *>(le->data);
		if (ta->ch == ch)
			ta->ch = nullptr;
	}
	ch->reg = static_cast<struct sipreg *>(mem_deref(ch->reg));
	ch->realm = static_cast<char *>(mem_deref(ch->realm));
	call_tls_peer_clear(ch);
}

static void trunk_auth_destructor(void *arg) noexcept
{
	auto *ta = static_cast<struct trunk_auth *>(arg);
	list_unlink(&ta->le);
	mem_deref(ta->user);
	mem_deref(ta->pass);
}

/*
 * Challenges of the trunk's registrar. The registration holds its own
 * reference on ta, so the channel may go while an un-REGISTER is out.
 * libre forgets the previous challenge at each 401/407, so a registrar
 * that challenges every answer with a fresh nonce would get a new
 * REGISTER per challenge until libre's loop detection stops it: answer
 * one challenge per attempt and let the attempt fail on the second.
 */
static int auth_handler(char **user, char **pass, const char *realm,
			void *arg) noexcept
{
	auto *ta = static_cast<struct trunk_auth *>(arg);
	if (registrar_closing || !ta->pass)
		return EAUTH;
	if (ta->answered) {
		DEBUG_WARNING(
			"channel %d: registrar challenged the credentials "
			"again (realm %H), attempt failed\n",
			ta->ch ? ta->ch->id : -1, log_esc, realm);
		return EAUTH;
	}
	int err = str_dup(user, ta->user ? ta->user : "");
	err |= str_dup(pass, ta->pass);
	if (err)
		return err;
	ta->answered = true;
	/* The registrar's realm, the only one the trunk's password is for. */
	if (ta->ch && !ta->ch->realm && realm) {
		if (str_dup(&ta->ch->realm, realm))
			return ENOMEM;
		DEBUG_INFO("channel %d: registrar realm %H\n", ta->ch->id,
			   log_esc, realm);
	}
	return 0;
}

/* The attempt of the channel's registration is over: its next one may
 * answer a challenge again. */
static void trunk_attempt_end(const struct sip_channel *ch)
{
	for (struct le *le = trunk_auths.head; le; le = le->next) {
		auto *ta = static_cast<struct trunk_auth *>(le->data);
		if (ta->ch == ch)
			ta->answered = false;
	}
}

static void register_handler(int err, const struct sip_msg *msg,
			     void *arg) noexcept
{
	auto *ch = static_cast<struct sip_channel *>(arg);
	trunk_attempt_end(ch);
	if (!msg) {
		DEBUG_WARNING("channel register error: %d, channel id %d \n",
			      err, ch->id);
		notify_gone(ch);
		return;
	}
	if (err || msg->scode < 200 || msg->scode >= 300) {
		DEBUG_WARNING("channel register failed: %u %H , channel id %d "
			      "\n",
			      msg->scode, log_esc_pl, &msg->reason, ch->id);
		notify_gone(ch);
		return;
	}
	ch->dst = msg->src;
	ch->src = msg->dst;
	channel_rehash(ch);
	ch->ua = static_cast<char *>(mem_deref(ch->ua));
	const struct sip_hdr *srv = sip_msg_hdr(msg, SIP_HDR_SERVER);
	if (srv)
		(void)pl_strdup(&ch->ua, &srv->val);
	else
		(void)str_dup(&ch->ua, "Unknown");
	DEBUG_INFO("channel register reply: %u %H , channel id %d location %H "
		   "src %J dest %J user agent %H\n",
		   msg->scode, log_esc_pl, &msg->reason, ch->id, log_esc,
		   ch->locationstr, &ch->src, &ch->dst, log_esc, ch->ua);
	notify_up(ch);
}

static enum sip_transp transp_decode(const struct uri *url)
{
	struct pl v;
	if (msg_param_decode(&url->params, "transport", &v))
		return SIP_TRANSP_UDP;
	if (!pl_strcasecmp(&v, "tcp"))
		return SIP_TRANSP_TCP;
	if (!pl_strcasecmp(&v, "tls"))
		return SIP_TRANSP_TLS;
	if (!pl_strcasecmp(&v, "ws"))
		return SIP_TRANSP_WS;
	if (!pl_strcasecmp(&v, "wss"))
		return SIP_TRANSP_WSS;
	return SIP_TRANSP_UDP;
}

/* The registrar's address through the system resolver; blocking. */
static void resolve_host(struct sa *dst, const struct pl *host, uint16_t port)
{
	char name[256];
	sa_init(dst, AF_INET);
	if (pl_strcpy(host, name, sizeof(name)) == 0) {
		struct addrinfo hints = {};
		hints.ai_family = AF_INET;
		struct addrinfo *ai = nullptr;
		if (!getaddrinfo(name, NULL, &hints, &ai) && ai)
			(void)sa_set_sa(dst, ai->ai_addr);
		if (ai)
			freeaddrinfo(ai);
	}
	sa_set_port(dst, port);
}

int add_channel(const char *registrar, const char *from, int channel_id,
		bool reg, const char *password, bool tls_verify)
{
	/* The stack is closing: a registration started now would keep it
	 * open with nothing left to end it. */
	if (registrar_closing)
		return ESHUTDOWN;
	struct sip_channel *ch = nullptr;
	for (struct le *le = channels.head; le; le = le->next) {
		auto *c = static_cast<struct sip_channel *>(le->data);
		if (c->id == channel_id) {
			ch = c;
			break;
		}
	}
	if (ch) {
		ch->locationstr =
			static_cast<char *>(mem_deref(ch->locationstr));
		ch->password = static_cast<char *>(mem_deref(ch->password));
		ch->host = static_cast<char *>(mem_deref(ch->host));
		ch->user = static_cast<char *>(mem_deref(ch->user));
		channel_reg_release(ch);
		expiry_cancel(ch); /* a user record taken over by a trunk */
		std::memset(&ch->url, 0, sizeof(ch->url));
	} else {
		ch = channel_alloc();
		if (!ch)
			return ENOMEM;
		list_append(&channels, &ch->le, ch);
		++nchannels;
		metrics_set(METRIC_CHANNELS, nchannels);
	}

	int err = 0;
	struct uri furi;
	struct pl fpl;
	uint16_t port;
	char reg_uri[512], to_uri[512], cuser[100];
	struct trunk_auth *ta = nullptr;

	ch->id = channel_id;
	ch->tm = time(NULL);
	err = set_str(&ch->locationstr, registrar);
	DEBUG_INFO("registering outbound channel %H %d \n", log_esc, registrar,
		   channel_id);
	if (err || !registrar || (err = channel_set_url(ch)) != 0) {
		err = err ? err : EINVAL;
		goto fail;
	}
	port = ch->url.port ? ch->url.port : 5060;
	resolve_host(&ch->dst, &ch->url.host, port);
	ch->tp = transp_decode(&ch->url);
	channel_rehash(ch);
	if (ch->tp == SIP_TRANSP_TLS) {
		err = call_tls_peer_set(ch, &ch->url.host, tls_verify);
		if (err)
			goto fail;
		if (!tls_verify)
			DEBUG_NOTICE("channel %d: the trunk's TLS certificate "
				     "is not verified (tls_verify false)\n",
				     channel_id);
	}

	if (!from) {
		err = EINVAL;
		goto fail;
	}
	pl_set_str(&fpl, from);
	err = uri_decode(&furi, &fpl);
	if (err)
		goto fail;
	err = pl_strdup(&ch->host, &furi.host);
	if (err)
		goto fail;

	err = set_str(&ch->password,
		      password && *password ? password : default_password);
	if (err)
		goto fail;
	ch->peer = true;
	if (!registrar_sip) {
		err = EINVAL;
		goto fail;
	}
	err = sip_transp_laddr(registrar_sip, &ch->src, ch->tp, &ch->dst);
	if (err)
		goto fail;
	ch->expire = TRUNK_EXPIRES;
	if (!reg)
		return 0;

	/* The address of record is the registrar URL's user or, without
	 * one, the From's: the usual way of naming the account once. */
	if (!pl_isset(&ch->url.user)) {
		if (!pl_isset(&furi.user)) {
			DEBUG_WARNING("channel %d: neither the registrar %H nor "
				      "the from %H names a user to register "
				      "as\n",
				      channel_id, log_esc, registrar, log_esc,
				      from);
			err = EINVAL;
			goto fail;
		}
		err = pl_strdup(&ch->user, &furi.user);
		if (err)
			goto fail;
		pl_set_str(&ch->url.user, ch->user);
		DEBUG_INFO("channel %d: registrar URL has no user, registering "
			   "as the from's user %H\n",
			   channel_id, log_esc, ch->user);
	}

	if (re_snprintf(reg_uri, sizeof(reg_uri), "sip:%r:%u%r", &ch->url.host,
			port, &ch->url.params) < 0 ||
	    re_snprintf(to_uri, sizeof(to_uri), "sip:%r@%r:%u%r",
			&ch->url.user, &ch->url.host, port,
			&ch->url.params) < 0) {
		err = EOVERFLOW;
		goto fail;
	}
	(void)re_snprintf(cuser, sizeof(cuser), "%r", &ch->url.user);

	ta = static_cast<struct trunk_auth *>(
		mem_zalloc(sizeof(struct trunk_auth), trunk_auth_destructor));
	if (!ta) {
		err = ENOMEM;
		goto fail;
	}
	list_append(&trunk_auths, &ta->le, ta);
	ta->ch = ch;
	err = pl_strdup(&ta->user, &ch->url.user);
	err |= set_str(&ta->pass, ch->password);
	if (!err)
		err = sipreg_register(&ch->reg, registrar_sip, reg_uri, to_uri,
				      NULL, from, TRUNK_EXPIRES, cuser, NULL,
				      0, 0, auth_handler, ta, true,
				      register_handler, ch, NULL,
				      "Expires: %d\r\n", TRUNK_EXPIRES);
	mem_deref(ta);
	if (err) {
		re_fprintf(stderr, "register error: %d\n", err);
		goto fail;
	}
	return 0;

fail:
	DEBUG_WARNING("channel register failed \n");
	mem_deref(ch);
	return err;
}
