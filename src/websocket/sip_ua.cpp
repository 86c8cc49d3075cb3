/*
 * WebSocket user agent: its own SIP stack, the control clients' commands,
 * their channels and registrations. Control API thread only.
 */
#define DEBUG_MODULE "sip_ua"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <cstring>
#include <new>

#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"
#include "websocket/sip_ua.h"
#include "websocket/sip_ua_internal.h"
#include "websocket/websock.h"

enum {
	UA_HASH_SIZE = 32,
	UA_EXPIRE = 300,   /* seconds asked of the registrar */
	UA_TICK_MS = 1000, /* channel housekeeping */
};

static const char ua_name[] = "WebRTC UA v1.0.0 (x86_64/linux)";

static struct {
	struct sip *sip;		/* owned */
	struct sipsess_sock *sess_sock; /* owned */
	struct dnsc *dnsc;		/* owned: the control loop's own */
	struct list channels;
	bool destroy; /* shutting down: no more credentials */
} ua;

struct sip *sip_ua_sip(void)
{
	return ua.sip;
}

struct sipsess_sock *sip_ua_sess_sock(void)
{
	return ua.sess_sock;
}

struct list *sip_ua_channels(void)
{
	return &ua.channels;
}

static void cred_destructor(void *arg) noexcept
{
	static_cast<struct ua_cred *>(arg)->~ua_cred();
}

/* Credentials for the registrar's and the far end's challenges. */
int sip_ua_auth_handler(char **username, char **password, const char *realm,
			void *arg) noexcept
{
	(void)realm;
	auto *cred = static_cast<struct ua_cred *>(arg);
	if (ua.destroy || !cred || cred->pass.empty())
		return EAUTH;
	int err = str_dup(username, cred->user.c_str());
	if (err)
		return err;
	err = str_dup(password, cred->pass.c_str());
	if (err)
		*username = static_cast<char *>(mem_deref(*username));
	return err;
}

/* ---- registration ------------------------------------------------------ */

static void reg_release_handler(void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	if (!ch->reg_pending)
		ch->reg = static_cast<struct sipreg *>(mem_deref(ch->reg));
}

static void register_handler(int err, const struct sip_msg *msg,
			     void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	const char *cid = ch->client_id.c_str();

	ch->reg_pending = false;
	if (err || !msg || msg->scode != 200) {
		/* A failed registration is not retried: released on the next
		 * tick, out of the library's handler, it sends no more. The
		 * client may register again. */
		ch->registered = false;
		tmr_start(&ch->reg_tmr, 0, reg_release_handler, ch);
	}
	if (err || !msg) {
		DEBUG_WARNING("SIPUA:channel register error: %m, channel id "
			      "%s \n",
			      err, cid);
		websock_send_msg(cid,
				 "{\"event\":\"REGISTER\",\"status\":"
				 "\"FAILED\",\"error\":%d}",
				 err ? err : EPROTO);
		return;
	}
	if (msg->scode != 200) {
		DEBUG_WARNING("SIPUA:channel register failed: %u %H , channel "
			      "id %s \n",
			      msg->scode, cxx::log_esc_pl, &msg->reason, cid);
		websock_send_msg(cid,
				 "{\"event\":\"REGISTER\",\"status\":"
				 "\"FAILED\",\"code\":%u,\"reason\":\"%H\" }",
				 msg->scode, cxx::json_pl, &msg->reason);
		return;
	}
	ch->registered = true;
	ch->src = msg->src;
	ch->dst = msg->dst;
	DEBUG_INFO("SIPUA:channel register reply: %u %H , channel id %s  src "
		   "%J dest %J \n",
		   msg->scode, cxx::log_esc_pl, &msg->reason, cid, &ch->dst,
		   &ch->src);
	websock_send_msg(cid,
			 "{\"event\":\"REGISTER\",\"status\":\"SUCCESS\","
			 "\"code\":%u,\"reason\":\"%H\",\"username\":\"%H\","
			 "\"call_id\":\"%s\" }",
			 msg->scode, cxx::json_pl, &msg->reason, cxx::json_pl,
			 &msg->from.uri.user, ch->media_client_id.c_str());
}

/* (Re)start the channel's registration with its current account. */
static int channel_register(struct ua_channel *ch)
{
	tmr_cancel(&ch->reg_tmr);
	ch->reg = static_cast<struct sipreg *>(mem_deref(ch->reg));

	int port = ch->url.port ? ch->url.port : 5060;
	char *reg_uri = nullptr, *aor = nullptr;
	int err = re_sdprintf(&reg_uri, "sip:%r:%d%r", &ch->url.host, port,
			      &ch->url.params);
	err |= re_sdprintf(&aor, "sip:%s@%r:%d%r", ch->user.c_str(),
			   &ch->url.host, port, &ch->url.params);
	if (err) {
		err = ENOMEM;
		goto out;
	}
	/* The registration holds the credentials: an un-REGISTER that is
	 * challenged after the channel has gone still answers. */
	err = sipreg_register(&ch->reg, ua.sip, reg_uri, aor, nullptr, aor,
			      ch->expire, ch->user.c_str(), nullptr, 0, 0,
			      sip_ua_auth_handler, ch->cred, true,
			      register_handler, ch, nullptr, "Expires: %d\r\n",
			      ch->expire);
	ch->reg_pending = !err;
	DEBUG_INFO("SIPUA:ua registering %H %H %m\n", cxx::log_esc, reg_uri,
		   cxx::log_esc, aor, err);
out:
	mem_deref(reg_uri);
	mem_deref(aor);
	return err;
}

/* ---- channels ---------------------------------------------------------- */

static void channel_tmr_handler(void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	if (ch->call.destroy.load())
		destroy_call(ch);
	tmr_start(&ch->tmr, UA_TICK_MS, channel_tmr_handler, ch);
}

static void channel_destructor(void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	tmr_cancel(&ch->tmr);
	tmr_cancel(&ch->reg_tmr);
	ch->reg = static_cast<struct sipreg *>(mem_deref(ch->reg));
	ch->call.destroy = true;
	destroy_call(ch);
	sip_ua_media_stop(&ch->call); /* media of a call never placed */
	list_unlink(&ch->le);
	mem_deref(ch->cred);
	re_printf("sip channel destroyed \n");
	ch->~ua_channel();
}

static struct ua_channel *channel_find(const char *client_id)
{
	for (struct le *le = ua.channels.head; le; le = le->next) {
		auto *ch = static_cast<struct ua_channel *>(le->data);
		if (ch->client_id == client_id)
			return ch;
	}
	return nullptr;
}

/* Take the account of a REGISTER into the channel. */
static int channel_set(struct ua_channel *ch, const char *reg_url,
		       const char *user, const char *pass, const char *media)
{
	try {
		ch->reg_url = reg_url;
		ch->user = user;
		ch->cred->user = user;
		ch->cred->pass = pass ? pass : "";
		if (media && *media)
			ch->media_client_id = media;
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	struct pl pl;
	pl_set_str(&pl, ch->reg_url.c_str());
	ch->url = uri{};
	int err = uri_decode(&ch->url, &pl);
	ch->expire = UA_EXPIRE;
	ch->registered = false;
	return err;
}

static int channel_alloc(struct ua_channel **chp, const char *client_id)
{
	void *mem = mem_zalloc(sizeof(struct ua_channel), channel_destructor);
	if (!mem)
		return ENOMEM;
	auto *ch = new (mem) ua_channel{};
	tmr_init(&ch->tmr);
	tmr_init(&ch->reg_tmr);
	void *cmem = mem_zalloc(sizeof(struct ua_cred), cred_destructor);
	if (!cmem) {
		mem_deref(ch);
		return ENOMEM;
	}
	ch->cred = new (cmem) ua_cred{};
	try {
		ch->client_id = client_id;
	} catch (const std::bad_alloc &) {
		mem_deref(ch);
		return ENOMEM;
	}
	*chp = ch;
	return 0;
}

static int sip_ua_register(const char *client_id, const struct ua_action *a,
			   struct ua_channel *ch)
{
	const char *reg_url = a->reg_url, *user = a->user.c_str();
	const char *pass = a->pass, *media = a->media;
	int err;

	if (ch) {
		DEBUG_INFO("SIPUA:re registering channel id %s \n", client_id);
		err = channel_set(ch, reg_url, user, pass, media);
		if (!err)
			err = channel_register(ch);
		if (err) {
			DEBUG_WARNING("SIPUA:channel register error \n");
			mem_deref(ch);
		}
		return err;
	}

	err = channel_alloc(&ch, client_id);
	if (err)
		return err;
	err = channel_set(ch, reg_url, user, pass, media);
	if (!err)
		err = channel_register(ch);
	if (err) {
		DEBUG_WARNING("SIPUA:channel register error \n");
		mem_deref(ch);
		return err;
	}
	list_append(&ua.channels, &ch->le, ch);
	tmr_start(&ch->tmr, UA_TICK_MS, channel_tmr_handler, ch);
	return 0;
}

/* Why the agent refuses an action that was well formed; nullptr: none. */
static const char *action_refusal(const char *client_id,
				  const struct ua_action *a,
				  const struct ua_channel *ch)
{
	switch (a->verb) {
	case UA_REGISTER:
		if (!sip_ua_dest_ok(client_id, a->target)) {
			DEBUG_WARNING("SIPUA:register refused for client id "
				      "%s: %s:%H:%u is not an allowed "
				      "destination\n",
				      client_id, sip_transp_name(a->target.tp),
				      cxx::log_esc, a->target.host.c_str(),
				      a->target.port);
			return "destination not allowed";
		}
		/* One REGISTER at a time: one whose answer is awaited would
		 * go on being resent after it has been replaced. */
		if (ch && ch->reg_pending)
			return "a registration is in progress";
		return nullptr;
	case UA_CALL:
		if (!ch)
			return "not registered";
		if (!ch->registered && !sip_ua_call_unregistered())
			return "not registered";
		return nullptr;
	case UA_ACCEPT:
		if (!ch || !ch->call.incoming || !ch->call.sess)
			return "no incoming call";
		return nullptr;
	case UA_DTMF:
		if (!ch || !ch->call.sess || !ch->call.established)
			return "no established call";
		return nullptr;
	case UA_HANGUP:
		if (!ch || !ch->call.sess)
			return "no call";
		return nullptr;
	case UA_NONE:
		break;
	}
	return "unknown action";
}

int sip_ua_process_sip(const char *client_id, const struct odict *msg)
{
	if (!client_id || !msg)
		return EINVAL;
	struct ua_action a;
	const char *why = sip_ua_action_parse(msg, &a);
	re_printf("sip ua websocket recv action %s from %H \n", a.name,
		  cxx::log_esc, client_id);
	if (!ua.sip) {
		DEBUG_WARNING("SIPUA:no user agent for client id %s \n",
			      client_id);
		sip_ua_refuse(client_id, a.name, "no user agent");
		return ENOSYS;
	}
	struct ua_channel *ch = channel_find(client_id);
	if (!why)
		why = action_refusal(client_id, &a, ch);
	if (why) {
		DEBUG_WARNING("SIPUA:%s refused for client id %s: %s\n",
			      a.name, client_id, why);
		if (a.verb == UA_REGISTER)
			DEBUG_WARNING("SIPUA:sip ua register error %d \n",
				      EINVAL);
		sip_ua_refuse(client_id, a.name, why);
		return EINVAL;
	}

	int err = 0;
	switch (a.verb) {
	case UA_REGISTER:
		DEBUG_INFO("SIPUA:register for client id %s channel id %H\n",
			   client_id, cxx::log_esc, a.channel_id);
		err = sip_ua_register(client_id, &a, ch);
		if (err) {
			DEBUG_WARNING("SIPUA:sip ua register error %d \n",
				      err);
			sip_ua_refuse(client_id, a.name,
				      "registration not started");
		} else {
			DEBUG_INFO("SIPUA:sip ua register sent for client id "
				   "%s \n",
				   client_id);
		}
		return err;
	case UA_CALL: {
		const char *media = a.channel_id && *a.channel_id
					    ? a.channel_id
					    : ch->media_client_id.c_str();
		err = sip_ua_call(ch, a.dest, media);
		if (err) {
			DEBUG_WARNING("SIPUA:sip ua call error %d \n", err);
			sip_ua_refuse(client_id, a.name,
				      err == EBUSY ? "a call is in progress"
						   : "call not started");
		} else {
			DEBUG_INFO("SIPUA:sip ua call sent for client id %s "
				   "to dest %s \n",
				   client_id, a.dest);
		}
		return err;
	}
	case UA_ACCEPT:
		err = sip_ua_accept_incoming(ch, 200, "OK");
		if (err)
			sip_ua_refuse(client_id, a.name, "not accepted");
		return err;
	case UA_DTMF:
		err = sip_ua_send_dtmf(ch, a.digits);
		if (err)
			sip_ua_refuse(client_id, a.name, "not sent");
		return err;
	case UA_HANGUP:
		sip_ua_hangup(ch);
		return 0;
	case UA_NONE:
		break;
	}
	return 0;
}

int sip_ua_disconnect(const char *client_id)
{
	struct ua_channel *ch = client_id ? channel_find(client_id) : nullptr;
	if (!ch) {
		DEBUG_WARNING("SIPUA:sip ua disconnect no active call for "
			      "client id %s \n",
			      client_id ? client_id : "");
		return -1;
	}
	ch->call.destroy = true;
	mem_deref(ch);
	DEBUG_INFO("SIPUA:sip ua disconnect sent for client id %s \n",
		   client_id);
	return 0;
}

/* ---- the server's clients ----------------------------------------------- */

static int client_open_handler(const char *client_id, int channel,
			       const struct pl *origin, const struct sa *src,
			       const struct pl *token, void *arg) noexcept
{
	(void)arg;
	return sip_ua_client_open(client_id, channel, origin, src, token);
}

static void client_msg_handler(const char *client_id, struct odict *msg,
			       void *arg) noexcept
{
	(void)arg;
	sip_ua_client_message(client_id, msg);
}

static void client_text_handler(const char *client_id, void *arg) noexcept
{
	(void)arg;
	sip_ua_refuse_text(client_id);
}

static void client_close_handler(const char *client_id, void *arg) noexcept
{
	(void)arg;
	(void)sip_ua_disconnect(client_id);
}

static void client_gone_handler(const char *client_id, void *arg) noexcept
{
	(void)arg;
	sip_ua_client_close(client_id);
}

void sip_ua_attach(void)
{
	static const struct websock_ua_handlers h = {
		client_open_handler,  client_msg_handler,  client_text_handler,
		client_close_handler, client_gone_handler,
	};
	websock_ua_handlers_set(&h, nullptr);
}

/* ---- the stack --------------------------------------------------------- */

static void exit_handler(void *arg) noexcept
{
	(void)arg;
	re_cancel();
	DEBUG_INFO("SIPUA:sip ua process exited \n");
}

int sip_ua_init(struct dnsc *dnsc)
{
	/* The main loop's DNS client answers on the main loop: this loop
	 * asks its own. */
	(void)dnsc;
	struct sa nsv[16];
	uint32_t nsn = ARRAY_SIZE(nsv);
	struct sa laddr;
	list_init(&ua.channels);
	ua.destroy = false;
	/* Before the loop runs: the server's clients are the agent's from
	 * their first connection, even when the stack fails to start. */
	sip_ua_attach();

	int err = dns_srv_get(nullptr, 0, nsv, &nsn);
	if (!err)
		err = dnsc_alloc(&ua.dnsc, nullptr, nsv, nsn);
	if (err) {
		re_fprintf(stderr, "sip ua dns client error: %m\n", err);
		return err;
	}

	laddr = *sip_ua_laddr();

	err = sip_alloc(&ua.sip, ua.dnsc, UA_HASH_SIZE, UA_HASH_SIZE,
			UA_HASH_SIZE, ua_name, exit_handler, nullptr);
	if (err) {
		re_fprintf(stderr, "sip error: %m\n", err);
		goto fail;
	}
	err = sip_transp_add(ua.sip, SIP_TRANSP_UDP, &laddr);
	if (!err)
		err = sip_transp_add(ua.sip, SIP_TRANSP_TCP, &laddr);
	if (err) {
		re_fprintf(stderr, "transport listen error: %m\n", err);
		goto fail;
	}
	err = sipsess_listen(&ua.sess_sock, ua.sip, UA_HASH_SIZE,
			     sip_ua_connect_handler, nullptr);
	if (err) {
		re_fprintf(stderr, "session listen error: %m\n", err);
		goto fail;
	}
	{
		struct sa udp;
		if (!sip_transp_laddr(ua.sip, &udp, SIP_TRANSP_UDP, nullptr))
			DEBUG_INFO("SIPUA:user agent listening on %J\n", &udp);
	}
	return 0;

fail:
	ua.sess_sock =
		static_cast<struct sipsess_sock *>(mem_deref(ua.sess_sock));
	if (ua.sip) {
		sip_close(ua.sip, true);
		ua.sip = static_cast<struct sip *>(mem_deref(ua.sip));
	}
	ua.dnsc = static_cast<struct dnsc *>(mem_deref(ua.dnsc));
	return err;
}

int sip_ua_destroy(void)
{
	ua.destroy = true;
	sip_ua_clients_flush();
	list_flush(&ua.channels);
	/* The loop has stopped: nothing would answer a winding-down
	 * transaction, so end them now rather than wait for them. */
	if (ua.sip)
		sip_close(ua.sip, true);
	ua.sess_sock =
		static_cast<struct sipsess_sock *>(mem_deref(ua.sess_sock));
	ua.sip = static_cast<struct sip *>(mem_deref(ua.sip));
	ua.dnsc = static_cast<struct dnsc *>(mem_deref(ua.dnsc));
	return 0;
}
