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
