/*
 * The WebSocket user agent's records, shared by its file pairs:
 *   sip_ua.cpp       stack, commands, channels and their registrations
 *   sip_ua_call.cpp  calls: placing, taking, answering, DTMF, tear-down
 *   sip_ua_media.cpp SDP, RTP to the media client, stream file and pump
 * Everything runs on the control API thread except the pump thread, which
 * touches only the fields marked for it.
 */
#pragma once

#include <re.h>

#include "call/rtp_learn.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cxx/log_limit.h"
#include "websocket/sip_ua_action.h"

/* The channel's one call; no session means no call. */
struct ua_call {
	struct sipsess *sess;	     /* owned */
	struct rtp_sock *rs;	     /* owned; the pump sends on it too */
	struct sdp_session *sdp;     /* owned */
	struct sdp_media *sdp_media; /* no ref: belongs to sdp */
	std::string call_id;	     /* media client of this call */
	struct mbuf *answer_mb;	     /* owned; SDP for the 200 to an INVITE */

	/* Stream file: µ-law from the media client, read by the pump. The
	 * descriptor, path and thread are set before the pump starts and
	 * released after it has been joined. */
	int sf = -1;
	std::string streamFile;
	std::thread thr;
	std::mutex l;	       /* guards bytes_read, bytes_end, the file */
	size_t bytes_read = 0; /* how far the pump has read */
	size_t bytes_end = 0;  /* the file's length */
	bool backlog_full;     /* control thread: dropping client audio */
	std::atomic<bool> thr_start{false};

	std::mutex dst_lock; /* the pump copies dst_audio whole */
	struct sa dst_audio;
	struct rtp_learn learn; /* whose RTP is heard; control thread */
	unsigned learn_dropped; /* strangers' packets dropped */
	bool rtp_invalid_told;	/* an invalid packet has been logged */

	bool established;
	bool incoming;
	std::atomic<bool> destroy{false}; /* tear down; stops the pump */
};

/* Digest credentials, shared with the registration and the session, which
 * may still answer a challenge after the channel has gone. */
struct ua_cred {
	std::string user;
	std::string pass;
};

/* One per control client that registered. */
struct ua_channel {
	std::string user;
	std::string reg_url;
	std::string client_id;
	std::string media_client_id; /* empty: none */
	struct ua_cred *cred;	     /* owned */
	struct sipreg *reg;	     /* owned */
	struct uri url;		     /* points into reg_url */
	struct sa dst;		     /* local address of the registrar's 200 */
	struct sa src;		     /* where the registrar's 200 came from */
	enum sip_transp tp;
	bool registered;
	bool reg_pending; /* the REGISTER's answer is awaited */
	int expire;
	struct ua_call call;
	struct tmr tmr;
	struct tmr reg_tmr; /* releases a failed registration */
	struct le le;
};

/* Module state of sip_ua.cpp. */
struct sip *sip_ua_sip(void);
struct sipsess_sock *sip_ua_sess_sock(void);
struct list *sip_ua_channels(void);
int sip_ua_auth_handler(char **username, char **password, const char *realm,
			void *arg) noexcept;
/* The address the agent's SIP and RTP sockets are bound on (port 0). */
const struct sa *sip_ua_laddr(void);

/* sip_ua_call.cpp */
int sip_ua_call(struct ua_channel *ch, const char *dest, const char *media_id);
void sip_ua_connect_handler(const struct sip_msg *msg, void *arg) noexcept;
int sip_ua_accept_incoming(struct ua_channel *ch, uint16_t scode,
			   const char *reason);
int sip_ua_send_dtmf(struct ua_channel *ch, const char *digits);
void sip_ua_hangup(struct ua_channel *ch);
void destroy_call(struct ua_channel *ch);

/* sip_ua_media.cpp */
int sip_ua_desc_handler(struct mbuf **descp, const struct sa *src,
			const struct sa *dst, void *arg) noexcept;
int sip_ua_offer_handler(struct mbuf **descp, const struct sip_msg *msg,
			 void *arg) noexcept;
int sip_ua_answer_handler(const struct sip_msg *msg, void *arg) noexcept;
/* An incoming INVITE's offer: where the caller's media is to come from. */
void sip_ua_media_offer(struct ua_channel *ch, const struct sip_msg *msg);
/* Open the stream file and start the pump at establishment. */
void sip_ua_media_start(struct ua_channel *ch);
/* Stop and join the pump, delete the stream file, drop socket and SDP. */
void sip_ua_media_stop(struct ua_call *call);

/* sip_ua_auth.cpp: a client of the control or media channel. */
enum ua_auth { UA_AUTH_PENDING, UA_AUTH_ALLOWED };
struct ua_client {
	std::string client_id;
	int channel;
	enum ua_auth state;
	std::deque<struct odict *> held; /* refs: waiting for the answer */
	std::vector<ua_dest> dests;	 /* the script's, when own_dests */
	bool own_dests;
	uint64_t bucket_ms; /* actions a second: last refill */
	double tokens;
	cxx::log_limit rate_log{10000};
	struct le le; /* in the clients list, which holds a reference */
};
struct ua_client *sip_ua_client_find(const char *client_id);
/* Tell a client that an action of its is refused, and why. */
void sip_ua_refuse(const char *client_id, const char *event,
		   const char *reason);
/* Whether the client's account may reach the target. */
bool sip_ua_dest_ok(const char *client_id, const struct ua_target &t);
/* Whether a CALL may go out without a successful registration. */
bool sip_ua_call_unregistered(void);
void sip_ua_clients_flush(void);
