/* STUN media address discovery: public addresses of the calls' RTP sockets. */
#pragma once

#include <re.h>

struct stun_sess;
struct stun_media;

/* The UDP helper layer of the STUN packets on a media socket. */
enum { STUN_MEDIA_LAYER = 0 };

/* The mapped address of a socket is known (err 0) or the probe failed. */
typedef void(stun_estab_h)(int err, const struct sa *map, void *arg);

/* One session per process: discover the server host:port over DNS. */
int stun_session_alloc(struct stun_sess **sessp, struct dnsc *dnsc, int af,
		       const char *host, uint32_t port);

/* Probe sock (a udp_sock) and keep its binding open; transp is
 * STUN_TRANSP_UDP (17) for UDP, anything else means TCP. */
int stun_media_alloc(struct stun_media **mp, struct stun_sess *sess,
		     void *sock, const struct sa *src, int transp,
		     stun_estab_h *estabh, void *arg);

/*
 * The host and port of the "stun_server" setting, a URI such as
 * "stun:host:port" (port 3478 when it has none); host gets a NUL-terminated
 * copy. EINVAL when it is no URI or names no host, EOVERFLOW when the host
 * does not fit in size bytes.
 */
int stun_server_parse(const char *text, char *host, size_t size,
		      uint16_t *portp);

/* The server's address once discovery has found it, else NULL. */
const struct sa *stun_session_server(const struct stun_sess *sess);

/* The socket's mapped address once known, else NULL. */
const struct sa *stun_media_addr(const struct stun_media *m);
