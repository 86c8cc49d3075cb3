/* SIP users and trunks as channels; the registrar; outbound registrations. */
#pragma once

#include <re.h>
#include <ctime>

/*
 * One channel: a user registered with the switch, or a registration the
 * switch keeps with a trunk (peer). Lives on the main thread only.
 */
struct sip_channel {
	int id;		   /* channel id from the script or control API */
	int expire;	   /* granted (user) or requested (trunk) lifetime */
	char *locationstr; /* owned mem string; calls mem_ref it */
	char *host;	   /* owned mem string or NULL */
	char *password;	   /* owned mem string; trunks only */
	/* Trunks: the realm of the registrar's first challenge that the
	 * password answered, the only realm to give the password to. */
	char *realm;	      /* owned mem string or NULL */
	char *ua;	      /* owned mem string: User-Agent or Server */
	bool peer;	      /* true for outbound registrations */
	uint16_t active_call; /* calls using the channel, kept by calls */
	struct uri url;	      /* locationstr decoded; points into it */
	/* A registering trunk whose URL has no user registers as the From's
	 * user: url.user then points into this copy of it. */
	char *user; /* owned mem string or NULL */
	struct sa src;	      /* local address on the switch's side */
	struct sa dst;	      /* far end */
	enum sip_transp tp;   /* transport of the channel */
	struct sipreg *reg;   /* owned; trunks that register */
	uint64_t expire_at;   /* registered user: expiry in tmr_jiffies() */
	struct le expire_le;  /* in the expiry queue while expire_at is set */
	time_t tm;	      /* last registration or refresh */
	struct le le;	      /* in the registrar's list */
	struct le hash_le;    /* in the (id, dst, tp) lookup table */
};

/* Install the registrar listener on the stack; 0 or the listener's error. */
int channels_init(struct sip *sip, const struct odict *conf);
/* Drop every channel without reports and remove the listener; always 0. */
int channel_destroy(void);

/* Least busy, most recent channel with this id (reorders the list). */
struct sip_channel *find_active_channel(int id);
/* Channel with this id and exactly this location text. */
struct sip_channel *find_channel_by_location(int channel_id,
					     const char *location);
/* Trunk whose registrar is src and whose URL user is user. */
struct sip_channel *find_peer_channel(const struct sa *src,
				      const struct pl *user);

/* Register with (or just remember) a trunk; one reached over TLS has its
 * certificate verified for its host unless tls_verify is false (a lab's
 * trunk, sip/call_tls.h). 0 or the error. */
int add_channel(const char *registrar, const char *from, int channel_id,
		bool reg, const char *password, bool tls_verify = true);
/* Drop the first channel with this id; always 0. */
int remove_channel(int channel_id);

/*
 * Takes an INVITE whose credentials the validate script accepted, on the
 * channel it authenticated as; 0 or an error. The call engine registers
 * it at start-up, before the stack takes requests.
 */
typedef int(channel_invite_h)(const struct sip_msg *msg,
			      struct sip_channel *ch);
void channel_set_invite_handler(channel_invite_h *h);

/*
 * Challenge or authenticate a request (REGISTER, MESSAGE, INVITE); on
 * success the registrar records the sender's channel. Always 0.
 */
int check_proxy_auth(const struct sip_msg *msg);
