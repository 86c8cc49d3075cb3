/*
 * The call engine: the call object and the call registry (call.cpp). The
 * rest of the engine lives in file pairs under this prefix:
 *   sip/call_stack    the SIP stack and its transports, start and shutdown
 *   call/call_signal  inbound and outbound calls, answers, in-dialog
 *                     requests
 *   call/call_auth    the credentials calls answer challenges with
 *   call/call_reinvite  re-INVITEs that overlap (RFC 3261, 14.2)
 *   call/call_media   each call's RTP, SDP and received audio
 *   sip/call_sip      the first and last listeners of requests
 *   sip/call_conn     calls bound to their TCP or TLS connection
 *   sip/call_parse    parsers of what the far ends send
 *   call/call_dtmf    keys heard in band and in RFC 4733 events
 *   call/call_hooks   how the engine reaches the actions above it
 * The headers of the stack, the signalling, the media and the parsers are
 * included here, so that their users need only call.h.
 */
#pragma once

#include <re.h>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>
#include "sip/call_parse.h"
#include "sip/call_stack.h"
#include "call/call_signal.h"
#include "call/call_reinvite.h"
#include "call/call_media.h"
#include "core/metrics.h"
#include "call/rtp_learn.h"
#include "call/call_hooks.h"

struct sip_channel;
struct call;
struct vad;
struct stun_media;
struct relay_rx;
struct sdp_crypto;
struct call_srtp;
enum { SRTP_FP_SIZE = 20 };
struct call_actions;
struct inband_dtmf;

/* State of a call leg, as reported to the status script. */
enum call_status {
	DIALING = 0,
	RINGING = 1,
	ESTABLISHED = 2,
	DISCONNECTED = 3,
};

/*
 * Hooks through which running actions see the call's audio and digits;
 * all are called on the main thread from the RTP and SIP handlers. The
 * call's slots carry the plain names (speech_start_h, ...), so the types
 * of the slots that would clash with them take a call_ prefix.
 */
typedef void(call_speech_start_h)(struct call *c);
typedef void(call_speech_exit_h)(struct call *c);
/* 16-bit PCM at 8000 Hz from the buffer's position; outbound is true for
 * audio sent to the far end from a bridged call. */
typedef void(speech_record_h)(struct call *c, struct mbuf *pcm, bool outbound,
			      void *arg);
/* One key as an RFC 4733 event code: 0-9, 10 '*', 11 '#', 12-15 'A'-'D'. */
typedef void(call_dtmf_h)(struct call *c, int event, void *arg);

/* UNIX seconds of the call's events, 0 until they happen. */
struct call_time {
	time_t connect_time;
	time_t ringing_time;
	time_t establish_time;
	time_t disconnect_time;
};

/*
 * One call leg, inbound or outbound. A libre object (mem_zalloc plus
 * placement new); every field is changed on the main thread only, except
 * the atomics and what media_lock guards. Other threads reach a call only
 * through get_call under call_lock, or as a pacing thread sending the
 * call's prompt, which lets go of the play before the call's media are
 * released.
 */
struct call {
	char *call_id;		     /* owned; the scripts' id of the call */
	char *bridge_call_id;	     /* owned; changed under call_lock */
	char *caller_id;	     /* owned */
	struct sipsess *sess;	     /* owned */
	struct relay_rx *relay_rx;   /* owned; reads rs in batches */
	struct sdp_session *sdp;     /* owned */
	struct sdp_media *sdp_media; /* no ref: the audio line of sdp */
	const struct sip_msg *msg;   /* owned ref: the inbound INVITE */
	int channel_id;
	char *locationstr;	       /* owned ref on the channel's string */
	struct call_auth *auth;	       /* owned ref; the session has one */
	struct telev_rx telev_rx;      /* RFC 4733 events received */
	bool telev_seen;	       /* in-band keys are not searched */
	struct inband_dtmf *dec;       /* owned; in-band keys */
	struct stun_media *stun_media; /* owned */
	uint8_t status;		       /* enum call_status */
	bool uac; /* true when the switch placed the call */
	bool speech_detect;
	struct vad *vad; /* owned */
	bool vad_detect;
	time_t last_rtp_recieved;
	call_speech_start_h *speech_start_h;
	call_speech_exit_h *speech_exit_h;
	speech_record_h *rec_h;
	call_dtmf_h *dtmf_h;
	void *dtmf_a;
	void *rec_a;
	struct call_time call_time;
	int disconnect_code;
	/* Owned: the action layer's part of the call (call_hooks.h), made by
	 * its attach hook and released first in call_destructor, its
	 * destructor ending the call's actions. */
	struct call_actions *act;
	/* The call holds a bridge action; kept by the action layer for the
	 * call listing, which reads it on other threads. */
	std::atomic<bool> bridged;
	struct tmr tmr;		   /* the call timer */
	int timeout;		   /* ring time-out of an outbound call */
	uint64_t ring_start_ms;	   /* call_clock_ms() at its INVITE */
	std::atomic<bool> destroy; /* set once: the timer releases the call */
	bool secure_media;
	/* SRTP of the leg: its policy (enum call_srtp_mode), set before the
	 * local SDP is made; our offered lines until the answer (owned, two
	 * of them: tags 1 and 2); the keys once agreed (owned; set under
	 * media_lock, for the pacing threads' sends). */
	uint8_t srtp_mode;
	struct sdp_crypto *srtp_offer;
	struct call_srtp *srtp;
	std::atomic<bool> srtp_on; /* srtp is set: for the call listing */
	/* A digest of the far end's line of srtp, which a new offer of the
	 * same line leaves as it is (no copy of the key is kept). */
	uint8_t srtp_remote_fp[SRTP_FP_SIZE];
	struct le le; /* in calls; the registry holds one ref */

	/*
	 * Serialises rtp_send on rs (the socket's sequence counter) between
	 * the main thread and a pacing thread, and guards dst_audio, which the
	 * main thread moves while a pacing thread reads it. It and the four
	 * fields after it are what a pacing thread reads for each packet of
	 * the call's prompt, side by side: with a thousand calls playing, each
	 * cache line a packet touches is a wait on memory every 20 ms.
	 */
	std::mutex media_lock;
	bool far_receives;   /* the far end takes media; under media_lock */
	struct rtp_sock *rs; /* owned */
	struct sa dst_audio; /* where RTP goes; under media_lock */
	std::atomic<uint64_t> rtp_sent; /* packets sent to the far end */
	/* Symmetric RTP: whose packets are heard (rtp_learn.h). */
	struct rtp_learn learn;
	/* Media figures, read by the call listing on other threads. */
	std::atomic<uint64_t> rtp_dropped; /* packets from strangers */
	bool rtp_invalid_told; /* an invalid packet has been logged */
	struct rtp_rx_stats rx;		   /* from the learned source */
	const char *codec; /* no ref: "PCMU" or "PCMA", until known NULL */
	/* Payload type of the call's audio: the first format of the far
	 * end's SDP that is PCMU or PCMA, -1 before one is known. */
	std::atomic<int> audio_pt;
	bool held; /* the far end holds the call: one way or no media */
	bool answered;	      /* a final response has gone out */
	/* A placed call: a provisional answer of the far end carried SDP. */
	bool early_media;
	/* A placed call: the reason phrase of the final response that
	 * ended it. */
	std::string end_reason;
	/* An unanswered inbound call: the status and reason of its bridged
	 * leg's refusal (0: none), which a hang-up rejects it with. */
	int leg_fail_code;
	std::string leg_fail_reason;
	/* Hops its INVITE had left (Max-Forwards): a leg placed for this
	 * call carries one less, and at most call_max_legs of them are. */
	int max_forwards;
	unsigned legs_placed;
	/* A re-INVITE of the far end answered 2xx whose ACK has not come:
	 * its CSeq, and the dialog's key in call_reinvite.cpp's table. */
	bool reinvite_unacked;
	uint32_t reinvite_cseq;
	std::string reinvite_key;
	bool registered;      /* in calls */
	bool released;	      /* call_release has run */

	/* How the call ended, for its record: the first to say wins. */
	const char *end_cause; /* no ref: a named cause; NULL for a code */
	int end_code;	       /* the SIP status code of the end */
	bool end_remote;       /* the far end ended it */
	std::string to;	       /* the called user */
	std::string sip_call_id;
	std::vector<std::string> recordings; /* files written for the call */
	/* The bridge the call was last linked in, for its record: the
	 * partner's id, the call whose dial made the link (or placed this
	 * leg: parent_call_id), when the legs were linked and when both
	 * were first up (0: not yet). Kept here, as the bridge is gone by
	 * the time the second leg is released. */
	std::string parent_call_id; /* the call this leg was placed for */
	std::string partner_call_id;
	std::string dial_call_id;
	time_t bridge_time;
	time_t bridge_answer_time;
};

/* Monotonic milliseconds (the library's clock is the wall clock). */
uint64_t call_clock_ms(void);

/* The oldest registered call with this id, or none; any thread. */
struct call *get_call(const char *call_id);
/* Name the call's bridged partner (nullptr: none) under the registry's
 * lock; 0 or ENOMEM. */
int call_set_bridge_call_id(struct call *c, const char *id);
/* Post the call's status report to the status script. */
void call_update(struct call *c);
/* Ask a call for a fresh action; 0 or -1 when there is no such call. */
int modify_call(const char *call_id);
/* Note how the call ended (a named cause, or code with cause NULL) and
 * which side ended it, unless that is known already. */
void call_set_end(struct call *c, bool remote, const char *cause, int code);
/* Count the registered calls by status and direction (0 inbound, 1
 * outbound); any thread, the registry's lock is held briefly. */
void call_count_states(unsigned counts[4][2]);
/* Append one JSON object per call, comma separated. */
void get_call_list(struct mbuf *mb);
