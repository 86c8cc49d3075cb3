/*
 * State and functions the registrar's files share; not for other folders,
 * which use channel.h:
 *   channel.cpp             the channel registry: channels, their expiry,
 *                           lookups, start and stop
 *   channel_register.cpp    the listener: REGISTER, MESSAGE and OPTIONS
 *   channel_proxy_auth.cpp  digest authentication of requests
 *   channel_auth.cpp        nonces, challenge and digest decoding (pure)
 *   channel_trunk.cpp       outbound registrations with trunks
 * Everything here runs on the main thread, so nothing takes a lock.
 */
#pragma once

#include <re.h>
#include <cstdint>
#include <cstring>

struct sip_channel;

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

/* ---- channel.cpp: set up by channels_init, released by channel_destroy */

extern struct list channels;	  /* sip_channel, one ref each */
extern struct sip *registrar_sip; /* borrowed from the call engine */
extern bool registrar_closing;	  /* shutdown: no more reports */
extern char *default_password;	  /* owned; "trunk_default_password" */
extern uint32_t max_channels;
extern uint32_t nchannels;
/* Channels by (id, far end, transport): the registrar's refresh lookup. */
extern struct hash *chash;

/* Tell the script that the channel is gone, or up (registered). */
void notify_gone(const struct sip_channel *ch);
void notify_up(const struct sip_channel *ch);
uint32_t channel_key(int id, const struct sa *dst, enum sip_transp tp);
/* File the channel under its current id, far end and transport. */
void channel_rehash(struct sip_channel *ch);
void expiry_cancel(struct sip_channel *ch);
/* Expire the channel ms from now. */
void expiry_start(struct sip_channel *ch, uint64_t ms);
struct sip_channel *channel_alloc(void);
/* Decode locationstr into url; the slices point into locationstr. */
int channel_set_url(struct sip_channel *ch);
/* The channel's location from the user and the request's source. */
int channel_set_location(struct sip_channel *ch, const struct pl *user,
			 const struct sip_msg *msg);

/* ---- channel_register.cpp ------------------------------------------ */

/* Final reply to a request that the registrar took. */
int final_replyf(struct sip_strans **stp, const struct sip_msg *msg,
		 uint16_t scode, const char *reason, const char *fmt, ...);
/* The request passed digest authentication as channel cid. */
void handle_authenticated(struct reg_auth *ra, int cid, const char *host);
/* The registrar's listener on the stack. */
bool sip_msg_handler(const struct sip_msg *msg, void *arg) noexcept;

/* ---- channel_proxy_auth.cpp ---------------------------------------- */

/* The table of waiting INVITEs; 0 or ENOMEM. */
int channel_auth_init(void);
/* Answer 503 to the requests still waiting for the script, and drop the
 * table of waiting INVITEs. */
void channel_auth_close(void);
/* A CANCEL of an INVITE waiting for the script: true when answered. */
bool invite_cancel(const struct sip_msg *msg);

/* ---- channel_trunk.cpp --------------------------------------------- */

/* End the channel's registration with its trunk, if any. */
void channel_reg_release(struct sip_channel *ch);

/* ---- small helpers -------------------------------------------------- */

inline bool is_method(const struct sip_msg *msg, const char *m)
{
	return 0 == pl_strcmp(&msg->met, m);
}

inline int set_str(char **dst, const char *s)
{
	*dst = static_cast<char *>(mem_deref(*dst));
	return s ? str_dup(dst, s) : 0;
}

inline bool str_same(const char *a, const char *b)
{
	return a == b || (a && b && !std::strcmp(a, b));
}
