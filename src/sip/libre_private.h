/*
 * Copies of libre 1.1's private records (src/udp/udp.c) for the few places
 * that must reach past its interface: reading a socket's datagrams in
 * batches and handing them on as libre's own reader would. Every user
 * checks a record against what the public calls say before trusting it,
 * and leaves the socket to libre when it does not match.
 */
#pragma once

#include <re.h>

/* struct udp_sock */
struct udp_sock_rec {
	struct list helpers;
	udp_recv_h *rh;
	udp_error_h *eh;
	void *arg;
	int fd;
	int fd6;
	bool conn;
	size_t rxsz;
	size_t rx_presz;
};

/* struct udp_helper; a record's list element points to itself. */
struct udp_helper_rec {
	struct le le;
	int layer;
	udp_helper_send_h *sendh;
	udp_helper_recv_h *recvh;
	void *arg;
};

/*
 * libre's SRTP session and stream (src/srtp/srtp.h), for a leg's SRTP:
 * libre makes a stream for a source, and moves its roll-over counter,
 * before a packet's tag is checked, so that a refused packet could spend
 * a session's eight streams or end a stream. call_srtp.cpp puts back what
 * a refused packet changed; it probes each session first.
 */
struct srtp_comp_rec {
	struct aes *aes;
	enum aes_mode mode;
	struct hmac *hmac;
	uint64_t k_s[2]; /* union vect128 */
	size_t tag_len;
};

struct srtp_rec {
	struct srtp_comp_rec rtp, rtcp;
	struct list streaml; /* struct srtp_stream_rec */
};

struct srtp_stream_rec {
	struct le le;
	uint64_t replay_rtp[2]; /* struct replay: bitmap, last index */
	uint64_t replay_rtcp[2];
	uint32_t ssrc;
	uint32_t roc;
	uint16_t s_l;
	bool s_l_set;
	uint32_t rtcp_index;
};
