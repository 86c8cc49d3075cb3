/*
 * A minimal stand-in for libsocket's IPv4 stream functions, which Debian
 * does not package: just what the FastAGI client needs, with an optional
 * time limit on connecting.
 */
#pragma once

enum {
	LIBSOCKET_IPv4 = 3, /* address family choice: IPv4 only */
	LIBSOCKET_READ = 1, /* shutdown: the receiving side */
	LIBSOCKET_WRITE = 2 /* shutdown: the sending side */
};

/* Connected TCP socket to host:service (IPv4 only, flags must be 0), or -1. */
int create_inet_stream_socket(const char *host, const char *service,
			      char proto_osi3, int flags);
/* As above, giving up after timeout_ms (0: no limit) on connecting. */
int create_inet_stream_socket_timeout(const char *host, const char *service,
				      char proto_osi3, int flags,
				      unsigned timeout_ms);
/* Shut down LIBSOCKET_READ and/or LIBSOCKET_WRITE; 0, or -1. */
int shutdown_inet_stream_socket(int sfd, int method);
/* Close the socket; 0, or -1. */
int destroy_inet_socket(int sfd);
