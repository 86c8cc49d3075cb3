/*
 * STUN media address discovery. One session per process finds the server;
 * each call's RTP socket gets a media record whose keep-alive binding
 * learns the socket's public address and keeps the NAT binding open.
 * Main thread only: the session and its list take no lock.
 */
#include <re.h>
#include <netinet/in.h>
#include "call/stun.h"

#define DEBUG_MODULE "stun"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	INTERVAL = 30,	 /* seconds between keep-alive binding requests */
	URI_PORT = 3478, /* RFC 7064: the port of a stun: URI without one */
};

struct stun_sess {
	struct list medial;    /* stun_media; the list holds no ref */
	struct sa srv;	       /* server address once discovered */
	struct stun_dns *dnsq; /* owned; pending discovery */
	int mediac;	       /* media records allocated on the session */
};

struct stun_media {
	struct le le;		    /* in sess->medial */
	struct sa addr;		    /* mapped address once known */
	struct sa src;		    /* the call's remote address */
	struct stun_sess *sess;	    /* no ref; NULL once it is gone */
	struct stun_keepalive *ska; /* owned */
	void *sock;		    /* owned ref: the call's udp_sock */
	stun_estab_h *estabh;
	int stun_transp;
	void *arg; /* no ref: the call */
};

static void sess_destructor(void *arg) noexcept
{
	auto *s = static_cast<struct stun_sess *>(arg);
	/* Media still alive belong to calls: stop probing them and leave
	 * them without a session. */
	struct le *le;
	while ((le = s->medial.head)) {
		auto *m = static_cast<struct stun_media *>(le->data);
		list_unlink(&m->le);
		m->ska = static_cast<struct stun_keepalive *>(
			mem_deref(m->ska));
		m->sess = nullptr;
	}
	mem_deref(s->dnsq);
}

static void media_destructor(void *arg) noexcept
{
	auto *m = static_cast<struct stun_media *>(arg);
	list_unlink(&m->le);
	mem_deref(m->ska);
	mem_deref(m->sock);
}

static void mapped_handler(int err, const struct sa *map, void *arg) noexcept
{
	auto *m = static_cast<struct stun_media *>(arg);
	if (!err) {
		if (sa_isset(&m->addr, SA_ALL)) {
			/* A refresh: keep the address, tell nobody. */
			if (map)
				m->addr = *map;
			return;
		}
		if (map)
			m->addr = *map;
		if (!sa_isset(&m->addr, SA_ALL))
			return;
	}
	re_printf("stun mapped handler %J \n", map);
	if (map && sa_cmp(map, &m->src, SA_ALL)) {
		re_printf("stun mapped addr same.  src %J mapped %J \n",
			  &m->src, map);
		return;
	}
	if (m->estabh)
		m->estabh(err, map, m->arg);
}

static int media_start(struct stun_media *m)
{
	if (!m->sock || !m->sess)
		return 0;
	int proto =
		m->stun_transp == STUN_TRANSP_UDP ? IPPROTO_UDP : IPPROTO_TCP;
	int err =
		stun_keepalive_alloc(&m->ska, proto, m->sock, STUN_MEDIA_LAYER,
				     &m->sess->srv, NULL, mapped_handler, m);
	if (err)
		return err;
	stun_keepalive_enable(m->ska, INTERVAL);
	return 0;
}

static void dns_handler(int err, const struct sa *srv, void *arg) noexcept
{
	auto *s = static_cast<struct stun_sess *>(arg);
	if (err || !srv) {
		DEBUG_WARNING("stun server discovery failed (%m)\n", err);
		return;
	}
	s->srv = *srv;
	re_printf("stun dns handler %J \n", srv);
	for (struct le *le = s->medial.head; le; le = le->next) {
		if (media_start(static_cast<struct stun_media *>(le->data)))
			break;
	}
}

int stun_session_alloc(struct stun_sess **sessp, struct dnsc *dnsc, int af,
		       const char *host, uint32_t port)
{
	if (!sessp || !dnsc)
		return EINVAL;
	auto *s = static_cast<struct stun_sess *>(
		mem_zalloc(sizeof(struct stun_sess), sess_destructor));
	if (!s)
		return ENOMEM;
	list_init(&s->medial);
	re_printf("stun session allocating %s \n", host);
	/* A numeric host answers synchronously, inside this call. */
	int err = stun_server_discover(
		&s->dnsq, dnsc, stun_usage_binding, stun_proto_udp, af, host,
		static_cast<uint16_t>(port), dns_handler, s);
	if (err)
		mem_deref(s);
	else
		*sessp = s;
	re_printf("stun session allocated %s \n", host);
	return err;
}

int stun_media_alloc(struct stun_media **mp, struct stun_sess *sess,
		     void *sock, const struct sa *src, int transp,
		     stun_estab_h *estabh, void *arg)
{
	if (!mp || !sess)
		return EINVAL;
	auto *m = static_cast<struct stun_media *>(
		mem_zalloc(sizeof(struct stun_media), media_destructor));
	if (!m)
		return ENOMEM;
	list_append(&sess->medial, &m->le, m);
	m->sess = sess;
	m->sock = mem_ref(sock);
	if (src)
		m->src = *src;
	m->stun_transp = transp;
	m->estabh = estabh;
	m->arg = arg;

	int err = 0;
	if (sa_isset(&sess->srv, SA_ALL))
		err = media_start(m);
	if (err) {
		mem_deref(m);
		return err;
	}
	++sess->mediac;
	*mp = m;
	return 0;
}

int stun_server_parse(const char *text, char *host, size_t size,
		      uint16_t *portp)
{
	if (!text || !host || !size || !portp)
		return EINVAL;
	struct pl pl;
	pl_set_str(&pl, text);
	struct uri uri;
	if (uri_decode(&uri, &pl) || !pl_isset(&uri.host))
		return EINVAL;
	if (uri.host.l >= size)
		return EOVERFLOW;
	int err = pl_strcpy(&uri.host, host, size);
	if (err)
		return err;
	*portp = uri.port ? uri.port : uint16_t{URI_PORT};
	return 0;
}

const struct sa *stun_session_server(const struct stun_sess *sess)
{
	return sess && sa_isset(&sess->srv, SA_ALL) ? &sess->srv : nullptr;
}

const struct sa *stun_media_addr(const struct stun_media *m)
{
	return m && sa_isset(&m->addr, SA_ALL) ? &m->addr : nullptr;
}
