/*
 * Who may drive the WebSocket user agent, and how hard. A client of the
 * control or the media channel is asked about when it connects: the
 * operator's script "/websocket/authorize" gets its client id, channel,
 * Origin, source address and the token of its URL, and must answer
 * {"allow":true}. No script, no answer, a failed script or anything else
 * refuses the client (it is told, then closed). Messages that come before
 * the answer wait for it, a few of them. An authorised control client's
 * actions are bounded per second, and its account may reach only the
 * allowed destinations: the setting's, or those of the script's answer.
 * Control API thread only, apart from the settings.
 */
#define DEBUG_MODULE "sip_ua"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"
#include "script/luacall.h"
#include "websocket/sip_ua.h"
#include "websocket/sip_ua_action.h"
#include "websocket/sip_ua_internal.h"
#include "websocket/websock.h"

enum {
	UA_HELD_MAX = 16,     /* messages kept until the answer */
	UA_TOKEN_MAX = 512,   /* token, in characters */
	UA_RATE_DEFAULT = 10, /* actions a second, and the burst */
};

#define AUTH_SCRIPT_NAME "/websocket/authorize"
static const char auth_script[] = AUTH_SCRIPT_NAME;

static struct {
	std::mutex lock;
	std::vector<ua_dest> dests; /* empty: the switch's own listeners */
	unsigned rate = UA_RATE_DEFAULT;
	bool call_unregistered = false;
} conf;

static struct list clients; /* ua_client, control API thread */
static bool clients_init;

/* ---- settings ---------------------------------------------------------- */

/* The switch's own SIP listener of a transport, on loopback when it
 * listens on every address. */
static void own_listener(std::vector<ua_dest> &out, const struct odict *c,
			 const char *key, enum sip_transp tp)
{
	struct sa sa;
	const char *val = cxx::odict_str(c, key);
	if (!val || sa_decode(&sa, val, std::strlen(val))) {
		sa_init(&sa, AF_INET);
		sa_set_port(&sa, 5060);
	}
	if (sa_is_any(&sa))
		sa_set_str(&sa, sa_af(&sa) == AF_INET6 ? "::1" : "127.0.0.1",
			   sa_port(&sa));
	ua_dest d;
	char host[64];
	re_snprintf(host, sizeof(host), "%j", &sa);
	d.tp = tp;
	d.host = host;
	d.port = sa_port(&sa);
	out.push_back(std::move(d));
}

/* The strings of an array as destinations; a bad one is left out. */
static bool dest_list(std::vector<ua_dest> &out, const struct odict_entry *e,
		      const char *what)
{
	if (!e || e->type != ODICT_ARRAY)
		return false;
	for (struct le *le = e->u.odict->lst.head; le; le = le->next) {
		auto *v = static_cast<const struct odict_entry *>(le->data);
		ua_dest d;
		if (v->type == ODICT_STRING && sip_ua_dest_parse(v->u.str, &d))
			out.push_back(std::move(d));
		else
			DEBUG_WARNING(
				"SIPUA:%s: an entry that is not "
				"\"udp:HOST:PORT\", \"tcp:HOST:PORT\" or "
				"\"*\" is left out\n",
				what);
	}
	return true;
}

void sip_ua_configure(const struct odict *c)
{
	std::vector<ua_dest> dests;
	try {
		if (!dest_list(dests, odict_lookup(c, "ua_destinations"),
			       "ua_destinations")) {
			own_listener(dests, c, "udp_listen", SIP_TRANSP_UDP);
			own_listener(dests, c, "tcp_listen", SIP_TRANSP_TCP);
		}
	} catch (const std::bad_alloc &) {
		dests.clear();
	}
	long long rate = cxx::odict_int(c, "ua_actions_per_second", -1);
	const struct odict_entry *cu = odict_lookup(c, "ua_call_unregistered");

	std::scoped_lock lk(conf.lock);
	conf.dests.swap(dests);
	if (rate >= 0)
		conf.rate = static_cast<unsigned>(std::min(rate, 100000LL));
	if (cu && cu->type == ODICT_BOOL)
		conf.call_unregistered = cu->u.boolean;
}

bool sip_ua_call_unregistered(void)
{
	std::scoped_lock lk(conf.lock);
	return conf.call_unregistered;
}

/* ---- clients ----------------------------------------------------------- */

static void client_destructor(void *arg) noexcept
{
	auto *cl = static_cast<struct ua_client *>(arg);
	list_unlink(&cl->le);
	for (struct odict *o : cl->held)
		mem_deref(o);
	cl->~ua_client();
}

struct ua_client *sip_ua_client_find(const char *client_id)
{
	for (struct le *le = clients.head; le; le = le->next) {
		auto *cl = static_cast<struct ua_client *>(le->data);
		if (cl->client_id == client_id)
			return cl;
	}
	return nullptr;
}

void sip_ua_refuse(const char *client_id, const char *event,
		   const char *reason)
{
	websock_send_msg(client_id,
			 "{\"event\":\"%s\",\"status\":\"REFUSED\","
			 "\"reason\":\"%H\"}",
			 event, cxx::json_str, reason);
}

void sip_ua_refuse_text(const char *client_id)
{
	if (client_id)
		sip_ua_refuse(client_id, "ERROR", "not a JSON object");
}

bool sip_ua_dest_ok(const char *client_id, const struct ua_target &t)
{
	struct ua_client *cl = sip_ua_client_find(client_id);
	if (cl && cl->own_dests)
		return sip_ua_target_allowed(t, cl->dests);
	std::scoped_lock lk(conf.lock);
	return sip_ua_target_allowed(t, conf.dests);
}

/* Take one action from the client's bucket; false when it is empty. */
static bool client_take(struct ua_client *cl)
{
	unsigned rate;
	{
		std::scoped_lock lk(conf.lock);
		rate = conf.rate;
	}
	if (!rate)
		return true;
	uint64_t now = tmr_jiffies();
	double cap = rate;
	if (!cl->bucket_ms) {
		cl->tokens = cap;
	} else {
		cl->tokens += static_cast<double>(now - cl->bucket_ms) * rate /
			      1000.0;
		cl->tokens = std::min(cl->tokens, cap);
	}
	cl->bucket_ms = now;
	if (cl->tokens < 1.0)
		return false;
	cl->tokens -= 1.0;
	return true;
}

static void client_deliver(struct ua_client *cl, struct odict *o)
{
	const char *id = cl->client_id.c_str();
	if (cl->channel == CHANNEL_RTP) {
		sip_ua_process_rtp(id, o);
		return;
	}
	if (!client_take(cl)) {
		unsigned held = 0;
		if (cl->rate_log.pass(tmr_jiffies(), &held))
			DEBUG_WARNING("SIPUA:client id %H over its actions a "
				      "second, refusing (%u more held back)\n",
				      cxx::log_esc, id, held);
		struct ua_action a;
		(void)sip_ua_action_parse(o, &a);
		sip_ua_refuse(id, a.name, "too many actions a second");
		return;
	}
	sip_ua_process_sip(id, o);
}

void sip_ua_client_message(const char *client_id, struct odict *o)
{
	struct ua_client *cl =
		client_id ? sip_ua_client_find(client_id) : nullptr;
	if (!cl) {
		sip_ua_refuse(client_id, "AUTH", "not authorised");
		return;
	}
	if (cl->state == UA_AUTH_ALLOWED) {
		client_deliver(cl, o);
		return;
	}
	if (cl->held.size() >= UA_HELD_MAX) {
		sip_ua_refuse(client_id, "AUTH", "not authorised yet");
		return;
	}
	try {
		cl->held.push_back(o);
	} catch (const std::bad_alloc &) {
		sip_ua_refuse(client_id, "AUTH", "out of memory");
		return;
	}
	mem_ref(o);
}

/* Refuse the client: tell it, log why, close it. */
static void client_refuse(struct ua_client *cl, const char *why)
{
	std::string id = cl->client_id;
	DEBUG_WARNING("SIPUA:websocket client %H (channel %d) not "
		      "authorised: %s\n",
		      cxx::log_esc, id.c_str(), cl->channel, why);
	sip_ua_refuse(id.c_str(), "AUTH", "not authorised");
	list_unlink(&cl->le);
	mem_deref(cl); /* the list's reference */
	websocket_disconnect(id.c_str());
}

/* The script's answer, on the control API thread. */
static void auth_done(int result, const char *text, void *arg) noexcept
{
	auto *cl = static_cast<struct ua_client *>(arg);
	if (!cl->le.list)
		return; /* the client has gone */
	struct odict *o = nullptr;
	if (result || !text || luacall_answer_decode(&o, text)) {
		mem_deref(o);
		client_refuse(cl, result ? "the script " AUTH_SCRIPT_NAME
					   " failed"
					 : "no answer from " AUTH_SCRIPT_NAME);
		return;
	}
	const struct odict_entry *allow = odict_lookup(o, "allow");
	if (!allow || allow->type != ODICT_BOOL || !allow->u.boolean) {
		mem_deref(o);
		client_refuse(cl, "refused by " AUTH_SCRIPT_NAME);
		return;
	}
	try {
		cl->own_dests =
			dest_list(cl->dests, odict_lookup(o, "destinations"),
				  AUTH_SCRIPT_NAME " destinations");
	} catch (const std::bad_alloc &) {
		mem_deref(o);
		client_refuse(cl, "out of memory");
		return;
	}
	mem_deref(o);
	cl->state = UA_AUTH_ALLOWED;
	DEBUG_INFO("SIPUA:websocket client %H (channel %d) authorised\n",
		   cxx::log_esc, cl->client_id.c_str(), cl->channel);
	/* What came before the answer, in order; a message may close the
	 * client and so release the record. */
	mem_ref(cl);
	while (!cl->held.empty() && cl->le.list) {
		struct odict *m = cl->held.front();
		cl->held.pop_front();
		client_deliver(cl, m);
		mem_deref(m);
	}
	mem_deref(cl);
}

int sip_ua_client_open(const char *client_id, int channel,
		       const struct pl *origin, const struct sa *src,
		       const struct pl *token)
{
	if (!clients_init) {
		list_init(&clients);
		clients_init = true;
	}
	if (token && token->l > UA_TOKEN_MAX) {
		DEBUG_WARNING("SIPUA:websocket client %H (channel %d) not "
			      "authorised: token too long\n",
			      cxx::log_esc, client_id, channel);
		sip_ua_refuse(client_id, "AUTH", "not authorised");
		return EINVAL;
	}
	void *mem = mem_zalloc(sizeof(struct ua_client), client_destructor);
	if (!mem)
		return ENOMEM;
	auto *cl = new (mem) ua_client{};
	try {
		cl->client_id = client_id;
	} catch (const std::bad_alloc &) {
		mem_deref(cl);
		return ENOMEM;
	}
	cl->channel = channel;
	list_append(&clients, &cl->le, cl);

	struct pl none = PL("");
	int err = lua_client_request(
		auth_script, auth_done, cl,
		"{\"client_id\":\"%H\",\"channel\":%d,\"origin\":\"%H\","
		"\"source\":\"%J\",\"token\":\"%H\"}",
		cxx::json_str, client_id, channel, cxx::json_pl,
		origin && origin->p ? origin : &none, src, cxx::json_pl,
		token && token->p ? token : &none);
	if (err) {
		DEBUG_WARNING("SIPUA:websocket client %H (channel %d) not "
			      "authorised: %s not asked (%m)\n",
			      cxx::log_esc, client_id, channel, auth_script,
			      err);
		sip_ua_refuse(client_id, "AUTH", "not authorised");
		mem_deref(cl);
		return err;
	}
	return 0;
}

void sip_ua_client_close(const char *client_id)
{
	struct ua_client *cl = client_id && clients_init
				       ? sip_ua_client_find(client_id)
				       : nullptr;
	if (cl) {
		list_unlink(&cl->le);
		mem_deref(cl); /* the list's reference */
	}
}

void sip_ua_clients_flush(void)
{
	if (clients_init)
		list_flush(&clients);
}
