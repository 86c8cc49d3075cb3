/*
 * TLS of the SIP stack: the certificate the listeners present, the CAs
 * that trunks' certificates are checked against, and which outgoing
 * connections check them.
 *
 * One context serves the listeners and the connections the switch opens.
 * Its certificate and key come from the files the operator names, read
 * again on SIGHUP, or are made at start when none is named. Outgoing
 * connections to a trunk reached over TLS verify the server's chain
 * against the CA file and its name against the trunk's host (RFC 5922,
 * section 7), unless the trunk opts out; other outgoing connections (to
 * registered users, to addresses a script dials) are not verified.
 *
 * libre's transport opens connections on its own and takes no name for
 * them, so the program's sip_request and tls_start_tcp (libre_hooks.cpp)
 * tell this module which request is under way and which connection it
 * opens. Main thread (the call stack's) only; the hooks answer other
 * threads as libre would.
 */
#pragma once

#include <re.h>

/*
 * The context from "tls_cert", "tls_key" and "tls_ca_file" (conf): the
 * named certificate (with its chain) and key, or a self-signed one when
 * none is named (*tlsp stays NULL, logged, when that one cannot be
 * made). 0, or the error (logged) of a named file that cannot be read,
 * holds no certificate or key or whose key does not match: the switch
 * must not start with a broken TLS setting.
 */
int call_tls_alloc(struct tls **tlsp, const struct odict *conf);
/* Release the context's state; with the stack. */
void call_tls_close(void);
/* SIGHUP: read the named certificate and key again for new connections;
 * a failure keeps the ones in use (logged). Nothing when none is named. */
void call_tls_reload(void);

/*
 * owner (a trunk) is reached over TLS at host: connections for requests
 * whose next hop is host verify its certificate, unless verify is false
 * (a lab's trunk). A host that several trunks name is verified unless
 * every one of them opts out. 0 or ENOMEM.
 */
int call_tls_peer_set(const void *owner, const struct pl *host, bool verify);
/* owner no longer reaches a host over TLS. */
void call_tls_peer_clear(const void *owner);

/* For sip_request: when the request's next hop (route) is a trunk over
 * TLS, *named is a copy of mb to send instead, with sendh, resph and arg
 * replaced by ones that name the connection it opens (*named NULL
 * otherwise). 0, or ENOMEM: the request must then fail. */
int call_tls_request_wrap(const struct uri *route, const struct mbuf *mb,
			  sip_send_h **sendh, sip_resp_h **resph, void **arg,
			  struct mbuf **named);
/* For tcp_connect: tcp has just been opened to dst. */
void call_tls_conn_opened(const struct tcp_conn *tcp, const struct sa *dst);
/* For tls_start_tcp: tc of tls on tcp has just been set up. */
void call_tls_conn_started(struct tls_conn *tc, const struct tls *tls,
			   const struct tcp_conn *tcp);
