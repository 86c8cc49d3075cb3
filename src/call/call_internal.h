/*
 * State and functions the call engine's files share: its start and stop
 * (core/engine.cpp), the registry (call.cpp), the signalling
 * (call_signal.cpp, call_auth.cpp) and the media session
 * (call_media.cpp). Not for the layers below the call engine, which use
 * call.h; the actions above it use the registry's few functions here.
 */
#pragma once

#include <re.h>
#include "sip/call_stack_internal.h"

struct call;
struct call_auth;
struct stun_sess;

/* ---- set by sip_init and sip_terminate (core/engine.cpp) ------------ */

enum { RTP_START_DFLT = 10000, RTP_END_DFLT = 12000 };
inline int rtp_start = RTP_START_DFLT; /* the RTP port range */
inline int rtp_end = RTP_END_DFLT;
inline struct stun_sess *stun_sess; /* owned; NULL without STUN */
inline bool exiting;		    /* sip_terminate has run: no new calls */
inline bool drain_over; /* the switch ends the calls it still has */

/* SRTP policy of a leg: no a=crypto; offered and accepted beside plain
 * RTP; required (a plain offer or answer is refused). */
enum call_srtp_mode { SRTP_OFF, SRTP_OFFERED, SRTP_REQUIRED };
inline uint8_t srtp_mode_plain = SRTP_OFF;	/* "srtp" */
inline uint8_t srtp_mode_tls = SRTP_OFFERED; /* "srtp_tls" */
/* The policy of a leg whose signalling goes over tp. */
inline uint8_t call_srtp_mode_for(enum sip_transp tp)
{
	return tp == SIP_TRANSP_TLS ? srtp_mode_tls : srtp_mode_plain;
}

/* ---- call.cpp: the registry ------------------------------------------ */

enum {
	CALL_TIMER_MS = 1000,
	/* Call ticks come due on this grid of the monotonic clock, so that
	 * the ticks of many calls share a wake-up of the main loop. */
	CALL_TIMER_GRID_MS = 100,
};

extern struct list calls;    /* the call registry; under call.cpp's lock */
extern unsigned calls_alive; /* call objects alive, listed or not */

/* A new call object, not yet in the registry. */
struct call *call_alloc(void);
/* Put the call in the registry, which takes a reference. */
void call_register(struct call *c);
/* The call timer: started once the call is registered. */
void call_timer_handler(void *arg) noexcept;
/* (Re)start the call's tick: on the last point of the grid at most
 * CALL_TIMER_MS from now. */
void call_timer_start(struct call *c);
/* Mark the call for release and, when it is registered, release it from
 * the loop at once rather than at its next tick. */
void call_release_soon(struct call *c);
/* Settings of calls: their longest duration, the legs one call may have
 * placed for it, and the action guard. */
void call_configure(const struct odict *conf);

enum {
	/* Max-Forwards of a request that starts its own chain of hops. */
	SIP_MAX_FORWARDS = 70,
	CALL_MAX_LEGS_DFLT = 10,
};
/* Legs placed for one call at most, over its life ("dial_max_legs"). */
extern unsigned call_max_legs;

/* ---- call_cdr.cpp ---------------------------------------------------- */

/* Append the ended call's record to logs/cdr_<UTC date>.jsonl. */
void call_cdr_write(const struct call *c, bool established);
/* Note the bridge of c and its partner p on both legs' records: the link
 * when it has just been made (linked true, joining the call whose dial
 * made it, or none), and the time both legs are up (up true). */
void call_cdr_bridge(struct call *c, struct call *p, bool linked,
		     const char *joining, bool up);

/* ---- call_auth.cpp: a trunk's credentials --------------------------- */

struct sip_channel;
/* The credentials of a trunk's calls into *ap; none for a channel
 * without any. 0 or ENOMEM. */
int call_auth_alloc(struct call_auth **ap, const struct sip_channel *ch);
/* The session's authentication handler; arg is the call's call_auth. */
int auth_handler(char **user, char **pass, const char *realm,
		 void *arg) noexcept;

/* ---- call_signal.cpp ------------------------------------------------ */

/* The session socket's handler of a new INVITE. */
void connect_handler(const struct sip_msg *msg, void *arg) noexcept;

/* ---- call_media.cpp: the session's SDP handlers --------------------- */

int desc_handler(struct mbuf **descp, const struct sa *src,
		 const struct sa *dst, void *arg);
int offer_handler(struct mbuf **descp, const struct sip_msg *msg,
		  void *arg) noexcept;
int answer_handler(const struct sip_msg *msg, void *arg) noexcept;
/* Whether an inbound INVITE's offer (its body) is refused by the leg's
 * SRTP policy mode, as is an INVITE without one where SRTP is required:
 * true after a log line, for a 488. */
bool call_srtp_offer_refused(const struct sip_msg *msg, uint8_t mode);
