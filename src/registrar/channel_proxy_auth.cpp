/*
 * Digest authentication of the requests users send (REGISTER, MESSAGE,
 * INVITE): the stateless 407 challenge, the checks of a response's realm,
 * nonce, algorithm and uri, and the validate script that knows the
 * passwords. Its answer goes to handle_authenticated
 * (channel_register.cpp); INVITEs waiting for it are kept in a table that
 * absorbs their retransmissions and CANCELs.
 */
#include <re.h>
#include <cstring>
#include <ctime>
#include <string>
#include "registrar/channel.h"
#include "registrar/channel_auth.h"
#include "registrar/channel_internal.h"
#include "core/metrics.h"
#include "script/luacall.h"
#include "cxx/json.h"
#include "cxx/jsonpf.h"
#include "cxx/log_esc.h"

#define DEBUG_MODULE "channel"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

using cxx::json_pl;
using cxx::log_esc_pl;
using cxx::log_quoted_pl;

static struct list pending; /* reg_auth awaiting the script */
/*
 * INVITEs awaiting the script, by top Via branch. Until the session
 * accepts it, such an INVITE has no server transaction, so this table
 * absorbs its retransmissions and lets a CANCEL find it.
 */
static struct hash *invites;
static uint64_t secret;
static bool secret_set;

enum { INVITE_HASH_SIZE = 1024 };

static void secret_init(void)
{
	if (!secret_set) {
		secret = rand_u64();
		secret_set = true;
	}
}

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
bool invite_cancel(const struct sip_msg *msg)
{
	struct reg_auth *ra = invite_waiting(msg);
	if (!ra)
		return false;
	/* The 200's To tag is the one of the INVITE's responses, as libre
	 * does for a CANCEL that meets a transaction. */
	const_cast<struct sip_msg *>(msg)->tag = ra->msg->tag;
	(void)sip_reply(registrar_sip, msg, 200, "OK");
	if (ra->cancelled)
		return true; /* a retransmitted CANCEL */
	ra->cancelled = true;
	DEBUG_INFO("INVITE %H from %J cancelled while its credentials are "
		   "checked\n",
		   log_esc_pl, &ra->msg->ruri, &ra->msg->src);
	(void)sip_treplyf(NULL, NULL, registrar_sip, ra->msg, false, 487,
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
	(void)sip_replyf(registrar_sip, msg, 407,
			 "Proxy Authorization Required", "%s", hdrs.c_str());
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
	if (registrar_closing || !ra->msg)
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
	if (!msg || !registrar_sip)
		return 0;
	const bool invite = is_method(msg, "INVITE");
	/* A retransmission of an INVITE whose credentials are being checked:
	 * a 100 Trying is all it gets. */
	if (invite && invite_waiting(msg)) {
		(void)sip_reply(registrar_sip, msg, 100, "Trying");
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
		(void)sip_reply(registrar_sip, msg, 100, "Trying");
	ra->msg = static_cast<struct sip_msg *>(mem_ref((void *)msg));
	ra->resp = resp; /* slices of msg, which ra keeps */
	/* Shield a REGISTER or MESSAGE from its own retransmissions while
	 * the script runs. An INVITE's session opens its own transaction
	 * once the script has answered; until then the table stands in. */
	if (!invite &&
	    sip_strans_alloc(&ra->st, registrar_sip, msg, NULL, NULL))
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

int channel_auth_init(void)
{
	list_init(&pending);
	if (!invites && hash_alloc(&invites, INVITE_HASH_SIZE))
		return ENOMEM;
	return 0;
}

void channel_auth_close(void)
{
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
	invites = static_cast<struct hash *>(mem_deref(invites));
}
