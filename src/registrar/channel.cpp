/*
 * Channel registry: the users registered with the switch and the trunks
 * it knows, their expiry, the lookups the call engine makes, and the
 * registrar's start and stop. The requests it answers are in
 * channel_register.cpp, their digest authentication in
 * channel_proxy_auth.cpp and the registrations with trunks in
 * channel_trunk.cpp (channel_internal.h lists them). Everything here runs
 * on the main thread, so the channel list takes no lock.
 */
#include <re.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>
#include "registrar/channel.h"
#include "registrar/channel_internal.h"
#include "core/metrics.h"
#include "script/luacall.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "channel"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

using cxx::json_str;
using cxx::log_esc;

enum {
	MAX_CHANNELS_DFLT = 100000,
};

struct list channels;
static struct sip_lsnr *lsnr; /* owned */
struct sip *registrar_sip;
bool registrar_closing;
char *default_password;
uint32_t max_channels = MAX_CHANNELS_DFLT;
uint32_t nchannels;
static struct tmr outbound_tmr;
/*
 * Expiry of registered users: one timer for the earliest, and the channels
 * in order of expiry. libre keeps its timers in one sorted list whose
 * insertion walks past every later timer, so a timer per channel would
 * make every short timer of the process cost a walk over all channels.
 */
static struct list expiryq;
static struct tmr expiry_tmr;
struct hash *chash;

enum { CHANNEL_HASH_SIZE = 16384 };

static void channel_notify_resp_handler(int err, const struct odict *dict,
					void *arg) noexcept
{
	(void)err;
	(void)dict;
	(void)arg;
}

void notify_gone(const struct sip_channel *ch)
{
	lua_request("/sip_user/channel_notify", channel_notify_resp_handler,
		    NULL, false,
		    "{\"channel_id\":%d,\"location\":\"%H\",\"expire\":0}",
		    ch->id, json_str, (void *)ch->locationstr);
}

void notify_up(const struct sip_channel *ch)
{
	lua_request("/sip_user/channel_notify", channel_notify_resp_handler,
		    NULL, false,
		    "{\"channel_id\":%d,\"location\":\"%H\",\"expire\":%d,"
		    "\"ua\":\"%H\"}",
		    ch->id, json_str, (void *)ch->locationstr, ch->expire,
		    json_str, (void *)ch->ua);
}

uint32_t channel_key(int id, const struct sa *dst, enum sip_transp tp)
{
	return static_cast<uint32_t>(id) * 2654435761u ^ sa_hash(dst, SA_ALL) ^
	       static_cast<uint32_t>(tp);
}

/* File the channel under its current id, far end and transport. */
void channel_rehash(struct sip_channel *ch)
{
	hash_unlink(&ch->hash_le);
	if (chash)
		hash_append(chash, channel_key(ch->id, &ch->dst, ch->tp),
			    &ch->hash_le, ch);
}

static void channel_timer_handler(void *arg) noexcept;

static void expiry_arm(void)
{
	if (list_isempty(&expiryq)) {
		tmr_cancel(&expiry_tmr);
		return;
	}
	auto *first = static_cast<struct sip_channel *>(expiryq.head->data);
	uint64_t now = tmr_jiffies();
	tmr_start(&expiry_tmr,
		  first->expire_at > now ? first->expire_at - now : 0,
		  channel_timer_handler, NULL);
}

void expiry_cancel(struct sip_channel *ch)
{
	if (!ch->expire_le.list)
		return;
	bool first = expiryq.head == &ch->expire_le;
	list_unlink(&ch->expire_le);
	ch->expire_at = 0;
	if (first)
		expiry_arm();
}

/* Expire the channel ms from now (lifetimes are mostly equal, so the
 * place is found from the tail in a step or two). */
void expiry_start(struct sip_channel *ch, uint64_t ms)
{
	expiry_cancel(ch);
	ch->expire_at = tmr_jiffies() + ms;
	struct le *le = expiryq.tail;
	while (le && static_cast<struct sip_channel *>(le->data)->expire_at >
			     ch->expire_at)
		le = le->prev;
	if (le)
		list_insert_after(&expiryq, le, &ch->expire_le, ch);
	else
		list_prepend(&expiryq, &ch->expire_le, ch);
	if (expiryq.head == &ch->expire_le)
		expiry_arm();
}

static void channel_destructor(void *arg) noexcept
{
	auto *ch = static_cast<struct sip_channel *>(arg);
	if (!registrar_closing)
		notify_gone(ch);
	channel_reg_release(ch);
	mem_deref(ch->locationstr);
	mem_deref(ch->password);
	mem_deref(ch->host);
	mem_deref(ch->user);
	mem_deref(ch->ua);
	expiry_cancel(ch);
	hash_unlink(&ch->hash_le);
	if (ch->le.list) {
		list_unlink(&ch->le);
		--nchannels;
		metrics_set(METRIC_CHANNELS, nchannels);
	}
}

struct sip_channel *channel_alloc(void)
{
	return static_cast<struct sip_channel *>(
		mem_zalloc(sizeof(struct sip_channel), channel_destructor));
}

/* Decode locationstr into url; the slices point into locationstr. */
int channel_set_url(struct sip_channel *ch)
{
	struct pl pl;
	std::memset(&ch->url, 0, sizeof(ch->url));
	pl_set_str(&pl, ch->locationstr);
	return uri_decode(&ch->url, &pl);
}

/*
 * The channel's location, "sip:user@address:port" and the transport
 * parameter, and its url decoded from it. A refresh from the same place
 * keeps both as they are: the text is only built anew, and decoded, when
 * it changes.
 */
int channel_set_location(struct sip_channel *ch, const struct pl *user,
			 const struct sip_msg *msg)
{
	static const char fmt[] = "sip:%r@%j:%u%s";
	const char *tp = sip_transp_param(msg->tp);
	const uint16_t port = sa_port(&msg->src);
	char buf[256];
	int n = re_snprintf(buf, sizeof(buf), fmt, user, &msg->src, port, tp);
	if (n > 0 && ch->locationstr && !std::strcmp(buf, ch->locationstr))
		return 0;
	ch->locationstr = static_cast<char *>(mem_deref(ch->locationstr));
	std::memset(&ch->url, 0, sizeof(ch->url));
	int err = n > 0 ? str_dup(&ch->locationstr, buf)
			: re_sdprintf(&ch->locationstr, fmt, user, &msg->src,
				      port, tp);
	if (err)
		return err;
	(void)channel_set_url(ch);
	return 0;
}

/* Every channel whose lifetime has run out goes, then the timer is
 * armed for the next one. */
static void channel_timer_handler(void *arg) noexcept
{
	(void)arg;
	uint64_t now = tmr_jiffies();
	struct le *le;
	while ((le = expiryq.head)) {
		auto *ch = static_cast<struct sip_channel *>(le->data);
		if (ch->expire_at > now)
			break;
		list_unlink(&ch->expire_le);
		ch->expire_at = 0;
		DEBUG_INFO("channel is destoryed localtion %H \n", log_esc,
			   ch->locationstr);
		mem_deref(ch);
	}
	expiry_arm();
}

/* Sent from the loop, never before it runs: a daemonising fork keeps
 * only the main thread, and the script runs on a thread of its own. */
static void outbound_timer_handler(void *arg) noexcept
{
	(void)arg;
	lua_request("/sip_user/outbound", NULL, NULL, false, "{}");
}

int channels_init(struct sip *stack, const struct odict *conf)
{
	list_init(&channels);
	list_init(&expiryq);
	tmr_init(&outbound_tmr);
	tmr_init(&expiry_tmr);
	if (!chash && hash_alloc(&chash, CHANNEL_HASH_SIZE))
		return ENOMEM;
	if (channel_auth_init())
		return ENOMEM;
	registrar_sip = stack;
	registrar_closing = false;

	long long maxc =
		cxx::odict_int(conf, "max_channels", MAX_CHANNELS_DFLT);
	max_channels = maxc > 0 && maxc <= UINT32_MAX
			       ? static_cast<uint32_t>(maxc)
			       : uint32_t{MAX_CHANNELS_DFLT};
	const char *dp = cxx::odict_str(conf, "trunk_default_password");
	(void)set_str(&default_password, dp && *dp ? dp : nullptr);

	int err =
		sip_listen(&lsnr, registrar_sip, true, sip_msg_handler, NULL);
	if (err) {
		DEBUG_WARNING("registrar listen failed (%m)\n", err);
		return err;
	}
	tmr_start(&outbound_tmr, 0, outbound_timer_handler, NULL);
	return 0;
}

int channel_destroy(void)
{
	registrar_closing = true;
	tmr_cancel(&outbound_tmr);

	/* Requests still waiting for the script are answered first. */
	channel_auth_close();

	list_flush(&channels);
	nchannels = 0;
	metrics_set(METRIC_CHANNELS, 0);
	tmr_cancel(&expiry_tmr);
	chash = static_cast<struct hash *>(mem_deref(chash));
	lsnr = static_cast<struct sip_lsnr *>(mem_deref(lsnr));
	default_password = static_cast<char *>(mem_deref(default_password));
	DEBUG_INFO("channels destroed \n");
	return 0;
}

/* ---- lookups ------------------------------------------------------- */

struct sip_channel *find_active_channel(int id)
{
	/* Fewest active calls first, then newest registration, then the
	 * previous order: one stable sort instead of two bubble sorts. */
	std::vector<struct sip_channel *> v;
	try {
		v.reserve(nchannels);
		for (struct le *le = channels.head; le; le = le->next)
			v.push_back(
				static_cast<struct sip_channel *>(le->data));
	} catch (const std::bad_alloc &) {
		v.clear();
	}
	if (!v.empty()) {
		std::stable_sort(
			v.begin(), v.end(),
			[](const sip_channel *a, const sip_channel *b) {
				if (a->active_call != b->active_call)
					return a->active_call < b->active_call;
				return a->tm > b->tm;
			});
		for (auto *c : v) {
			list_unlink(&c->le);
			list_append(&channels, &c->le, c);
		}
	}
	for (struct le *le = channels.head; le; le = le->next) {
		auto *c = static_cast<struct sip_channel *>(le->data);
		if (c->id == id)
			return c;
	}
	return nullptr;
}

struct sip_channel *find_channel_by_location(int channel_id,
					     const char *location)
{
	if (!location)
		return nullptr;
	for (struct le *le = channels.head; le; le = le->next) {
		auto *c = static_cast<struct sip_channel *>(le->data);
		if (c->id == channel_id && c->locationstr &&
		    !std::strcmp(c->locationstr, location))
			return c;
	}
	return nullptr;
}

struct sip_channel *find_peer_channel(const struct sa *src,
				      const struct pl *user)
{
	if (!src || !user)
		return nullptr;
	for (struct le *le = channels.head; le; le = le->next) {
		auto *c = static_cast<struct sip_channel *>(le->data);
		if (c->peer && sa_cmp(&c->dst, src, SA_ALL) &&
		    !pl_cmp(&c->url.user, user))
			return c;
	}
	return nullptr;
}

int remove_channel(int channel_id)
{
	for (struct le *le = channels.head; le; le = le->next) {
		auto *c = static_cast<struct sip_channel *>(le->data);
		if (c->id == channel_id) {
			mem_deref(c);
			break;
		}
	}
	return 0;
}
