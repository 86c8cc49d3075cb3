/*
 * Channel registry and registrar: users that authenticate with digest
 * credentials checked by the operator's validate script, and registrations
 * the switch keeps with trunks. Everything here runs on the main thread,
 * so the channel list takes no lock.
 */
#include <re.h>
#include <netdb.h>
#include <sys/socket.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <vector>
#include "registrar/channel.h"
#include "registrar/channel_auth.h"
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
using cxx::json_str;
using cxx::log_esc;
using cxx::log_esc_pl;
using cxx::log_quoted_pl;

enum {
	USER_EXPIRES_MAX = 300, /* longest lifetime granted to a user */
	TRUNK_EXPIRES = 60,	/* lifetime asked of a trunk's registrar */
	MAX_CHANNELS_DFLT = 100000,
};

/* A request whose credentials wait for the validate script's answer. */
struct reg_auth {
	struct le le;	       /* in pending; the list holds no ref */
	struct le he;	       /* INVITEs: in invites; no ref */
	struct sip_msg *msg;   /* owned ref; NULL once answered */
	struct sip_strans *st; /* owned until the final reply */
	struct httpauth_digest_resp resp; /* slices of msg */
	int cid;			  /* channel id from the answer */
	bool cancelled; /* INVITE: CANCELled and answered 487 meanwhile */
};

/* Credentials a trunk registration answers challenges with. */
struct trunk_auth {
	struct le le;		/* in trunk_auths; the list holds no ref */
	struct sip_channel *ch; /* no ref; NULL once the channel let go */
	char *user;		/* owned */
	char *pass;		/* owned, may be NULL */
	bool answered; /* a challenge of the current attempt was answered */
};

static struct list channels; /* sip_channel, one ref each */
static struct list pending;  /* reg_auth awaiting the script */
/*
 * INVITEs awaiting the script, by top Via branch. Until the session
 * accepts it, such an INVITE has no server transaction, so this table
 * absorbs its retransmissions and lets a CANCEL find it.
 */
static struct hash *invites;
/* trunk_auth of the registrations, no refs */
static struct list trunk_auths;
static struct sip_lsnr *lsnr; /* owned */
static struct sip *sip;	      /* borrowed from the call engine */
static bool destroy;	      /* shutdown: no more reports */
static uint64_t secret;
static bool secret_set;
static char *default_password; /* owned; "trunk_default_password" */
static channel_invite_h *invite_h; /* the call engine's; NULL before */
static uint32_t max_channels = MAX_CHANNELS_DFLT;
static uint32_t nchannels;
static struct tmr outbound_tmr;
/*
 * Expiry of registered users: one timer for the earliest, and the channels
 * in order of expiry. libre keeps its timers in one sorted list whose
 * insertion walks past every later timer, so a timer per channel would
 * make every short timer of the process cost a walk over all channels.
 */
static struct list expiryq;
static struct tmr expiry_tmr;
/* Channels by (id, far end, transport): the registrar's refresh lookup. */
static struct hash *chash;

enum { CHANNEL_HASH_SIZE = 16384, INVITE_HASH_SIZE = 1024 };

/* ---- nonce and challenge (pure) ---------------------------------- */

void nonce_digest(uint8_t out[MD5_SIZE], uint64_t t, uint64_t secret_v,
		  const struct sa *src)
{
	uint8_t in[16 + 16] = {};
	size_t n = 16;
	for (int i = 0; i < 8; ++i) {
		in[i] = static_cast<uint8_t>(t >> (8 * i));
		in[8 + i] = static_cast<uint8_t>(secret_v >> (8 * i));
	}
	if (src && sa_af(src) == AF_INET) {
		uint32_t a = src->u.in.sin_addr.s_addr; /* network order */
		std::memcpy(in + n, &a, 4);
		n += 4;
	} else if (src && sa_af(src) == AF_INET6) {
		sa_in6(src, in + n);
		n += 16;
	}
	md5(in, n, out);
}

std::string nonce_make(uint64_t t, uint64_t secret_v, const struct sa *src)
{
	uint8_t d[MD5_SIZE];
	nonce_digest(d, t, secret_v, src);
	char buf[2 * MD5_SIZE + 17];
	static const char hex[] = "0123456789abcdef";
	for (int i = 0; i < MD5_SIZE; ++i) {
		buf[2 * i] = hex[d[i] >> 4];
		buf[2 * i + 1] = hex[d[i] & 15];
	}
	std::snprintf(buf + 2 * MD5_SIZE, sizeof(buf) - 2 * MD5_SIZE, "%llx",
		      static_cast<unsigned long long>(t));
	return buf;
}

static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

int nonce_check(const struct pl *nonce, uint32_t expires, uint64_t now,
		uint64_t secret_v, const struct sa *src)
{
	if (!nonce || !nonce->p || nonce->l < NONCE_MIN_SIZE)
		return EINVAL;
	uint8_t got[MD5_SIZE];
	for (int i = 0; i < MD5_SIZE; ++i) {
		int hi = hexval(nonce->p[2 * i]);
		int lo = hexval(nonce->p[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return EINVAL;
		got[i] = static_cast<uint8_t>(hi << 4 | lo);
	}
	/* The time: at most 16 hex digits, so that it cannot wrap. */
	size_t tl = nonce->l - 2 * MD5_SIZE;
	if (tl > 16)
		return EINVAL;
	uint64_t t = 0;
	for (size_t i = 0; i < tl; ++i) {
		int v = hexval(nonce->p[2 * MD5_SIZE + i]);
		if (v < 0)
			return EINVAL;
		t = t << 4 | static_cast<uint64_t>(v);
	}
	uint8_t want[MD5_SIZE];
	nonce_digest(want, t, secret_v, src);
	if (std::memcmp(got, want, MD5_SIZE))
		return EAUTH;
	if (t > now || now - t > expires)
		return ETIMEDOUT;
	return 0;
}

std::string proxy_challenge(const std::string &nonce, bool stale)
{
	std::string s = "Proxy-Authenticate: Digest realm=\"" PROXY_REALM
			"\", qop=\"auth\", nonce=\"";
	s += nonce;
	s += "\", opaque=\"\"";
	if (stale)
		s += ", stale=true";
	s += ", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";
	return s;
}

/* The digest uri names the Request-URI: the same text, or the same URI
 * with scheme and host in other letter case (RFC 3261 19.1.4). */
static bool digest_uri_match(const struct pl *duri, const struct pl *ruri)
{
	if (!pl_cmp(duri, ruri))
		return true;
	struct uri a, b;
	if (uri_decode(&a, duri) || uri_decode(&b, ruri))
		return false;
	return !pl_casecmp(&a.scheme, &b.scheme) &&
	       !pl_cmp(&a.user, &b.user) &&
	       !pl_cmp(&a.password, &b.password) &&
	       !pl_casecmp(&a.host, &b.host) && a.af == b.af &&
	       a.port == b.port && !pl_cmp(&a.params, &b.params) &&
	       !pl_cmp(&a.headers, &b.headers);
}

/* A response's fields, as libre's digest decoder assigns them. */
static void digest_field(struct httpauth_digest_resp *r, const struct pl *name,
			 const struct pl *val)
{
	static const struct {
		const char *name;
		struct pl httpauth_digest_resp::*field;
	} fields[] = {
		{"realm", &httpauth_digest_resp::realm},
		{"nonce", &httpauth_digest_resp::nonce},
		{"response", &httpauth_digest_resp::response},
		{"username", &httpauth_digest_resp::username},
		{"uri", &httpauth_digest_resp::uri},
		{"nc", &httpauth_digest_resp::nc},
		{"cnonce", &httpauth_digest_resp::cnonce},
		{"qop", &httpauth_digest_resp::qop},
	};
	for (const auto &f : fields) {
		if (!pl_strcasecmp(name, f.name)) {
			r->*f.field = *val;
			return;
		}
	}
}

static bool is_lws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static bool is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/*
 * The next "name=value" of a Digest header in [p, e), found where libre's
 * decoder finds it: re_regex with "[ \t\r\n,]+[a-z]+[ \t\r\n]*=[ \t\r\n]*
 * [~ \t\r\n,]*" takes the first start from which each part matches
 * greedily, without going back, and gives up altogether when the text
 * ends where the "=" should be. In the value a backslash escapes the next
 * byte and quotes take separators in, and enclosing quotes are dropped.
 * *next is where libre goes on (the closing quote of a quoted value).
 * Written out rather than interpreted: the interpreter was a tenth of the
 * main thread's work on a registration.
 */
static bool digest_param(const char *p, const char *e, struct pl *name,
			 struct pl *val, const char **next)
{
	for (const char *s = p; s < e; ++s) {
		const char *q = s;
		while (q < e && (is_lws(*q) || *q == ','))
			++q;
		if (q == s)
			continue;
		const char *n = q;
		while (q < e && is_letter(*q))
			++q;
		if (q == n)
			continue;
		const char *ne = q;
		while (q < e && is_lws(*q))
			++q;
		if (q == e)
			return false;
		if (*q != '=')
			continue;
		++q;
		while (q < e && is_lws(*q))
			++q;
		const char *v = q;
		bool quote = false, esc = false;
		for (; q < e; ++q) {
			if (esc) {
				esc = false;
				continue;
			}
			if (*q == '\\') {
				esc = true;
				continue;
			}
			if (*q == '"') {
				quote = !quote;
				continue;
			}
			if (!quote && (is_lws(*q) || *q == ','))
				break;
		}
		size_t vl = static_cast<size_t>(q - v);
		if (vl > 1 && v[0] == '"' && v[vl - 1] == '"') {
			++v;
			vl -= 2;
		}
		name->p = n;
		name->l = static_cast<size_t>(ne - n);
		val->p = v;
		val->l = vl;
		*next = v + vl;
		return true;
	}
	return false;
}

/* The parameters are split as libre's decoder splits them, so that both
 * read the same header alike. */
int digest_resp_decode(struct httpauth_digest_resp *resp, bool *md5,
		       const struct pl *hval)
{
	if (!resp || !md5 || !hval)
		return EINVAL;
	std::memset(resp, 0, sizeof(*resp));
	*md5 = true;
	/* "[ \t\r\n]*Digest[ \t\r\n]+" from the very start. */
	static const char scheme[] = "Digest";
	const size_t sl = sizeof(scheme) - 1;
	const char *p = hval->p, *e = p ? p + hval->l : p;
	while (p < e && is_lws(*p))
		++p;
	if (static_cast<size_t>(e - p) <= sl || strncasecmp(p, scheme, sl) ||
	    !is_lws(p[sl]))
		return EBADMSG;
	p += sl; /* the blanks after it start the first parameter */
	struct pl name, val;
	while (digest_param(p, e, &name, &val, &p)) {
		if (!pl_strcasecmp(&name, "algorithm")) {
			if (pl_strcasecmp(&val, "MD5"))
				*md5 = false;
		} else {
			digest_field(resp, &name, &val);
		}
	}
	if (!resp->realm.p || !resp->nonce.p || !resp->response.p ||
	    !resp->username.p || !resp->uri.p)
		return EBADMSG;
	return 0;
}

int digest_resp_verify(const struct httpauth_digest_resp *resp, bool md5,
		       const struct pl *ruri)
{
	if (!resp || !ruri)
		return EINVAL;
	if (!md5)
		return ENOTSUP;
	return digest_uri_match(&resp->uri, ruri) ? 0 : EAUTH;
}

int digest_resp_check(const struct pl *hval, const struct pl *ruri)
{
	struct httpauth_digest_resp resp;
	bool md5;
	if (!hval || !ruri || digest_resp_decode(&resp, &md5, hval))
		return EBADMSG;
	return digest_resp_verify(&resp, md5, ruri);
}

/* ---- helpers ------------------------------------------------------ */

static void secret_init(void)
{
	if (!secret_set) {
		secret = rand_u64();
		secret_set = true;
	}
}

static bool is_method(const struct sip_msg *msg, const char *m)
{
	return 0 == pl_strcmp(&msg->met, m);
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
static int final_replyf(struct sip_strans **stp, const struct sip_msg *msg,
			uint16_t scode, const char *reason, const char *fmt,
			...)
{
	va_list ap;
	va_start(ap, fmt);
	struct mbuf *hdrs = mbuf_alloc(256);
	int err = hdrs ? mbuf_vprintf(hdrs, fmt, ap) : ENOMEM;
	va_end(ap);
	if (!err && is_method(msg, "REGISTER")) {
		*stp = static_cast<struct sip_strans *>(mem_deref(*stp));
		err = sip_replyf(sip, msg, scode, reason, "%b", hdrs->buf,
				 hdrs->end);
	} else if (!err) {
		err = sip_treplyf(stp, NULL, sip, msg, false, scode, reason,
				  "%b", hdrs->buf, hdrs->end);
	}
	mem_deref(hdrs);
	return err;
}

static void channel_notify_resp_handler(int err, const struct odict *dict,
					void *arg) noexcept
{
	(void)err;
	(void)dict;
	(void)arg;
}

static void notify_gone(const struct sip_channel *ch)
{
	lua_request("/sip_user/channel_notify", channel_notify_resp_handler,
		    NULL, false,
		    "{\"channel_id\":%d,\"location\":\"%H\",\"expire\":0}",
		    ch->id, json_str, (void *)ch->locationstr);
}

static void notify_up(const struct sip_channel *ch)
{
	lua_request("/sip_user/channel_notify", channel_notify_resp_handler,
		    NULL, false,
		    "{\"channel_id\":%d,\"location\":\"%H\",\"expire\":%d,"
		    "\"ua\":\"%H\"}",
		    ch->id, json_str, (void *)ch->locationstr, ch->expire,
		    json_str, (void *)ch->ua);
}

static uint32_t channel_key(int id, const struct sa *dst, enum sip_transp tp)
{
	return static_cast<uint32_t>(id) * 2654435761u ^ sa_hash(dst, SA_ALL) ^
	       static_cast<uint32_t>(tp);
}

/* File the channel under its current id, far end and transport. */
static void channel_rehash(struct sip_channel *ch)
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

static void expiry_cancel(struct sip_channel *ch)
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
static void expiry_start(struct sip_channel *ch, uint64_t ms)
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

/*
 * End the channel's registration. Its credentials stay with the
 * registration while an un-REGISTER is out, but no longer know the
 * channel.
 */
static void channel_reg_release(struct sip_channel *ch)
{
	for (struct le *le = trunk_auths.head; le; le = le->next) {
		auto *ta = static_cast<struct trunk_auth *>(le->data);
		if (ta->ch == ch)
			ta->ch = nullptr;
	}
	ch->reg = static_cast<struct sipreg *>(mem_deref(ch->reg));
	ch->realm = static_cast<char *>(mem_deref(ch->realm));
}

static void channel_destructor(void *arg) noexcept
{
	auto *ch = static_cast<struct sip_channel *>(arg);
	if (!destroy)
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

static struct sip_channel *channel_alloc(void)
{
	return static_cast<struct sip_channel *>(
		mem_zalloc(sizeof(struct sip_channel), channel_destructor));
}

static int set_str(char **dst, const char *s)
{
	*dst = static_cast<char *>(mem_deref(*dst));
	return s ? str_dup(dst, s) : 0;
}

/* Decode locationstr into url; the slices point into locationstr. */
static int channel_set_url(struct sip_channel *ch)
{
	struct pl pl;
	std::memset(&ch->url, 0, sizeof(ch->url));
	pl_set_str(&pl, ch->locationstr);
	return uri_decode(&ch->url, &pl);
}

static bool str_same(const char *a, const char *b)
{
	return a == b || (a && b && !std::strcmp(a, b));
}

/*
 * The channel's location, "sip:user@address:port" and the transport
 * parameter, and its url decoded from it. A refresh from the same place
 * keeps both as they are: the text is only built anew, and decoded, when
 * it changes.
 */
static int channel_set_location(struct sip_channel *ch, const struct pl *user,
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

/* ---- registered users --------------------------------------------- */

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
static void handle_authenticated(struct reg_auth *ra, int cid,
				 const char *host)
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

/* ---- digest authentication ---------------------------------------- */

static void reg_auth_destructor(void *arg) noexcept
{
	auto *ra = static_cast<struct reg_auth *>(arg);
	list_unlink(&ra->le);
	hash_unlink(&ra->he);
	mem_deref(ra->st);
	mem_deref(ra->msg);
}

/*
 * The waiting INVITE that msg (an INVITE or a CANCEL) belongs to: same
 * top Via branch and sent-by (RFC 3261 17.2.3, 9.2). Only INVITEs are
 * in the table, so the method matches an INVITE and a CANCEL finds the
 * INVITE it cancels.
 */
static bool invite_match(struct le *le, void *arg)
{
	auto *ra = static_cast<const struct reg_auth *>(le->data);
	auto *msg = static_cast<const struct sip_msg *>(arg);
	return ra->msg && !pl_cmp(&ra->msg->via.branch, &msg->via.branch) &&
	       !pl_cmp(&ra->msg->via.sentby, &msg->via.sentby);
}

/* Only a branch with RFC 3261's magic cookie identifies a transaction. */
static bool branch_ok(const struct sip_msg *msg)
{
	static const struct pl cookie = PL("z9hG4bK");
	return msg->via.branch.l > cookie.l &&
	       !std::memcmp(msg->via.branch.p, cookie.p, cookie.l);
}

static struct reg_auth *invite_waiting(const struct sip_msg *msg)
{
	if (!invites || !branch_ok(msg))
		return nullptr;
	return static_cast<struct reg_auth *>(list_ledata(
		hash_lookup(invites, hash_joaat_pl(&msg->via.branch),
			    invite_match, (void *)msg)));
}

/*
 * A CANCEL for an INVITE that waits for the script: 200 for the CANCEL
 * and 487 for the INVITE, resent from its transaction until the ACK; the
 * script's answer then does nothing. Other CANCELs are not ours (libre
 * answers 481 when no transaction takes them).
 */
static bool invite_cancel(const struct sip_msg *msg)
{
	struct reg_auth *ra = invite_waiting(msg);
	if (!ra)
		return false;
	/* The 200's To tag is the one of the INVITE's responses, as libre
	 * does for a CANCEL that meets a transaction. */
	const_cast<struct sip_msg *>(msg)->tag = ra->msg->tag;
	(void)sip_reply(sip, msg, 200, "OK");
	if (ra->cancelled)
		return true; /* a retransmitted CANCEL */
	ra->cancelled = true;
	DEBUG_INFO("INVITE %H from %J cancelled while its credentials are "
		   "checked\n",
		   log_esc_pl, &ra->msg->ruri, &ra->msg->src);
	(void)sip_treplyf(NULL, NULL, sip, ra->msg, false, 487,
			  "Request Terminated", "Content-Length: 0\r\n\r\n");
	return true;
}

static int ask_proxy_authenticate(const struct sip_msg *msg, bool stale)
{
	secret_init();
	std::string hdrs;
	try {
		hdrs = proxy_challenge(
			nonce_make(static_cast<uint64_t>(time(NULL)), secret,
				   &msg->src),
			stale);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
	/* Stateless for every method, INVITE included: a retransmission
	 * just gets a fresh challenge. A transaction would resend an
	 * INVITE's 407 until the ACK (nine sends for one spoofed request)
	 * and keep its timers for 32 s. So that the caller does resend, a
	 * challenged INVITE gets no 100 Trying: after one, a caller resends
	 * nothing, and a lost 407 would leave it waiting for ever. */
	(void)sip_replyf(sip, msg, 407, "Proxy Authorization Required", "%s",
			 hdrs.c_str());
	return 0;
}

static int chk_nonce(const struct pl *nonce, uint32_t expires,
		     const struct sa *src)
{
	secret_init();
	return nonce_check(nonce, expires, static_cast<uint64_t>(time(NULL)),
			   secret, src);
}

/*
 * A refusal the client caused, in the one form a ban filter matches
 * (docs/service.md): the user name as sent, quoted and escaped so that it
 * cannot forge the rest of the line, then the source address and port.
 * Never the password or the response.
 */
static void auth_fail_log(const struct sip_msg *msg,
			  const struct httpauth_digest_resp *r,
			  const char *why)
{
	DEBUG_WARNING("auth failed: user \"%H\" from %J (%s)\n", log_quoted_pl,
		      &r->username, &msg->src, why);
}

/* Credentials refused: 404, and the fail2ban script is told. */
static void auth_refuse(struct sip_strans **stp, const struct sip_msg *msg,
			const struct httpauth_digest_resp *r)
{
	final_replyf(stp, msg, 404, "Not Found", "Content-Length: 0\r\n\r\n");
	lua_request("/sip_user/fail2ban", NULL, NULL, false,
		    "{\"user\":\"%H\",\"realm\":\"%H\",\"domain\":\"%H\","
		    "\"srcip\":\"%j\"}",
		    json_pl, &r->username, json_pl, &r->realm, json_pl,
		    &msg->to.uri.host, &msg->src);
}

static void validate_proxy_auth(int err, const struct odict *dict,
				void *arg) noexcept
{
	auto *ra = static_cast<struct reg_auth *>(arg);
	if (destroy || !ra->msg)
		return; /* shutdown already answered it */
	list_unlink(&ra->le);
	hash_unlink(&ra->he);

	const struct sip_msg *msg = ra->msg;
	const struct httpauth_digest_resp *r = &ra->resp;
	const char *pass = nullptr;
	const struct odict_entry *id = nullptr;
	uint8_t ha1[MD5_SIZE];

	if (ra->cancelled) {
		DEBUG_INFO(
			"credentials of a cancelled INVITE from %J checked, "
			"nothing done\n",
			&msg->src);
		goto out;
	}
	if (err || !dict) {
		/* The operator's script, not the client: no ban line. */
		DEBUG_WARNING("auth not checked: user \"%H\" from %J "
			      "(the validate script gave no answer)\n",
			      log_quoted_pl, &r->username, &msg->src);
		goto fail;
	}
	pass = cxx::odict_str(dict, "password");
	if (!pass) {
		auth_fail_log(msg, r, "unknown user");
		goto fail;
	}
	if (md5_printf(ha1, "%r:%r:%s", &r->username, &r->realm, pass))
		goto fail;
	err = httpauth_digest_response_auth(r, &msg->met, ha1);
	if (err) {
		auth_fail_log(msg, r, "wrong password");
		goto fail;
	}
	id = odict_lookup(dict, "id");
	if (!id || (id->type != ODICT_INT && id->type != ODICT_DOUBLE)) {
		DEBUG_WARNING("auth not checked: user \"%H\" from %J "
			      "(the validate script gave no channel id)\n",
			      log_quoted_pl, &r->username, &msg->src);
		goto fail;
	}

	handle_authenticated(ra,
			     static_cast<int>(cxx::odict_int(dict, "id", 0)),
			     cxx::odict_str(dict, "host"));
	goto out;

fail:
	metrics_add(METRIC_AUTH_FAILURES);
	auth_refuse(&ra->st, msg, r);
out:
	/* The request is answered: let retransmissions meet the transaction
	 * and free the message now, not when the script record is reaped. */
	ra->st = static_cast<struct sip_strans *>(mem_deref(ra->st));
	ra->msg = static_cast<struct sip_msg *>(mem_deref(ra->msg));
}

int check_proxy_auth(const struct sip_msg *msg)
{
	if (!msg || !sip)
		return 0;
	const bool invite = is_method(msg, "INVITE");
	/* A retransmission of an INVITE whose credentials are being checked:
	 * a 100 Trying is all it gets. */
	if (invite && invite_waiting(msg)) {
		(void)sip_reply(sip, msg, 100, "Trying");
		return 0;
	}
	const struct sip_hdr *hdr =
		sip_msg_hdr(msg, SIP_HDR_PROXY_AUTHORIZATION);
	if (!hdr)
		return ask_proxy_authenticate(msg, false);

	struct httpauth_digest_resp resp;
	bool md5;
	if (digest_resp_decode(&resp, &md5, &hdr->val)) {
		DEBUG_WARNING("authorization digest decode error %H\n",
			      log_esc_pl, &hdr->val);
		return ask_proxy_authenticate(msg, false);
	}
	if (pl_strcasecmp(&resp.realm, PROXY_REALM)) {
		DEBUG_WARNING("realm not matched . \n");
		return ask_proxy_authenticate(msg, false);
	}
	if (chk_nonce(&resp.nonce, NONCE_EXPIRES, &msg->src)) {
		DEBUG_WARNING("nonce not matching . \n");
		return ask_proxy_authenticate(msg, false);
	}
	/* A response for another URI could be replayed from elsewhere, and
	 * one of another algorithm was not computed as checked here. */
	int err = digest_resp_verify(&resp, md5, &msg->ruri);
	if (err) {
		auth_fail_log(msg, &resp,
			      err == ENOTSUP
				      ? "algorithm other than MD5"
				      : "uri other than the Request-URI");
		struct sip_strans *st = nullptr;
		auth_refuse(&st, msg, &resp);
		return 0;
	}

	auto *ra = static_cast<struct reg_auth *>(
		mem_zalloc(sizeof(struct reg_auth), reg_auth_destructor));
	if (!ra)
		return 0;
	/* Its credentials go to the script: the caller may stop resending
	 * the INVITE, which the table below now answers. */
	if (invite)
		(void)sip_reply(sip, msg, 100, "Trying");
	ra->msg = static_cast<struct sip_msg *>(mem_ref((void *)msg));
	ra->resp = resp; /* slices of msg, which ra keeps */
	/* Shield a REGISTER or MESSAGE from its own retransmissions while
	 * the script runs. An INVITE's session opens its own transaction
	 * once the script has answered; until then the table stands in. */
	if (!invite && sip_strans_alloc(&ra->st, sip, msg, NULL, NULL))
		ra->st = nullptr;
	if (invite && invites && branch_ok(msg))
		hash_append(invites, hash_joaat_pl(&msg->via.branch), &ra->he,
			    ra);
	list_append(&pending, &ra->le, ra);

	/* The script request holds its own references on ra. */
	lua_request("/sip_user/validate", validate_proxy_auth, ra, true,
		    "{\"user\":\"%H\",\"realm\":\"%H\",\"domain\":\"%H\","
		    "\"srcip\":\"%j\"}",
		    json_pl, &resp.username, json_pl, &resp.realm, json_pl,
		    &msg->to.uri.host, &msg->src);
	mem_deref(ra);
	return 0;
}

/* ---- registrar listener -------------------------------------------- */

static bool sip_msg_handler(const struct sip_msg *msg, void *arg) noexcept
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
			(void)sip_treply(NULL, sip, msg, 200, "OK");
		return true;
	}
	/* No transaction took it; it may be for an INVITE still waiting. */
	if (is_method(msg, "CANCEL"))
		return invite_cancel(msg);
	return false;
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
	list_init(&pending);
	list_init(&expiryq);
	tmr_init(&outbound_tmr);
	tmr_init(&expiry_tmr);
	if (!chash && hash_alloc(&chash, CHANNEL_HASH_SIZE))
		return ENOMEM;
	if (!invites && hash_alloc(&invites, INVITE_HASH_SIZE))
		return ENOMEM;
	sip = stack;
	destroy = false;

	long long maxc =
		cxx::odict_int(conf, "max_channels", MAX_CHANNELS_DFLT);
	max_channels = maxc > 0 && maxc <= UINT32_MAX
			       ? static_cast<uint32_t>(maxc)
			       : uint32_t{MAX_CHANNELS_DFLT};
	const char *dp = cxx::odict_str(conf, "trunk_default_password");
	(void)set_str(&default_password, dp && *dp ? dp : nullptr);

	int err = sip_listen(&lsnr, sip, true, sip_msg_handler, NULL);
	if (err) {
		DEBUG_WARNING("registrar listen failed (%m)\n", err);
		return err;
	}
	tmr_start(&outbound_tmr, 0, outbound_timer_handler, NULL);
	return 0;
}

int channel_destroy(void)
{
	destroy = true;
	tmr_cancel(&outbound_tmr);

	/* Requests still waiting for the script are answered now, while the
	 * stack that holds their transactions and connections exists. */
	struct le *le;
	while ((le = pending.head)) {
		auto *ra = static_cast<struct reg_auth *>(le->data);
		list_unlink(&ra->le);
		hash_unlink(&ra->he);
		if (ra->msg && !ra->cancelled)
			final_replyf(&ra->st, ra->msg, 503,
				     "Service Unavailable",
				     "Content-Length: 0\r\n\r\n");
		ra->st = static_cast<struct sip_strans *>(mem_deref(ra->st));
		ra->msg = static_cast<struct sip_msg *>(mem_deref(ra->msg));
	}

	list_flush(&channels);
	nchannels = 0;
	metrics_set(METRIC_CHANNELS, 0);
	tmr_cancel(&expiry_tmr);
	chash = static_cast<struct hash *>(mem_deref(chash));
	invites = static_cast<struct hash *>(mem_deref(invites));
	lsnr = static_cast<struct sip_lsnr *>(mem_deref(lsnr));
	default_password = static_cast<char *>(mem_deref(default_password));
	DEBUG_INFO("channels destroed \n");
	return 0;
}

void channel_set_invite_handler(channel_invite_h *h)
{
	invite_h = h;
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

/* ---- outbound registrations ---------------------------------------- */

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
	if (destroy || !ta->pass)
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
		bool reg, const char *password)
{
	/* The stack is closing: a registration started now would keep it
	 * open with nothing left to end it. */
	if (destroy)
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
	if (!sip) {
		err = EINVAL;
		goto fail;
	}
	err = sip_transp_laddr(sip, &ch->src, ch->tp, &ch->dst);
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
		err = sipreg_register(&ch->reg, sip, reg_uri, to_uri, NULL,
				      from, TRUNK_EXPIRES, cuser, NULL, 0, 0,
				      auth_handler, ta, true, register_handler,
				      ch, NULL, "Expires: %d\r\n",
				      TRUNK_EXPIRES);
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
