/*
 * In-dialog requests over the peer's own TCP or TLS connection: a table
 * from dialog to the route that reaches the connection (see call_conn.h).
 */
#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <thread>

#include "sip/call_conn.h"

namespace
{

/*
 * libre's TCP keep-alive pings a connection every interval seconds and
 * closes it when no pong follows. Only its report of a closing connection
 * is wanted here, so the interval is the longest that libre's arithmetic
 * (milliseconds in 32 bits) allows: about 46 days, far beyond the 15
 * minutes after which an idle connection is closed anyway.
 */
constexpr uint32_t WATCH_INTERVAL = 4000000;

struct conn_route {
	struct le he;		  /* in routes, by dialog */
	struct sip_dialog *dlg;	  /* owned ref: see sweep */
	struct sip_keepalive *ka; /* owned; NULL once the connection ends */
	bool watched;		  /* ka was set */
	struct sa peer;		  /* the connection's far end */
	enum sip_transp tp;	  /* its transport */
	char *text;		  /* owned; route points into it */
	struct uri route;	  /* sip:peer;transport=tcp|tls */
};

/* The thread that owns the table; no thread's id until one does. */
std::atomic<std::thread::id> owner;

struct hash *routes; /* owned; made with the first entry */
uint32_t nroutes;
uint32_t nswept; /* entries left by the latest sweep */

uint32_t dialog_key(const struct sip_dialog *dlg)
{
	return hash_fast(reinterpret_cast<const char *>(&dlg), sizeof(dlg));
}

void route_destructor(void *arg) noexcept
{
	auto *r = static_cast<struct conn_route *>(arg);
	hash_unlink(&r->he);
	--nroutes;
	mem_deref(r->ka);
	mem_deref(r->dlg);
	mem_deref(r->text);
}

bool route_match(struct le *le, void *arg)
{
	auto *r = static_cast<struct conn_route *>(le->data);
	return r->dlg == arg;
}

struct conn_route *route_find(const struct sip_dialog *dlg)
{
	if (!routes || !dlg)
		return nullptr;
	return static_cast<struct conn_route *>(list_ledata(
		hash_lookup(routes, dialog_key(dlg), route_match,
			    const_cast<struct sip_dialog *>(dlg))));
}

bool sweep_handler(struct le *le, void *arg)
{
	(void)arg;
	auto *r = static_cast<struct conn_route *>(le->data);
	if (mem_nrefs(r->dlg) == 1)
		mem_deref(r);
	return false;
}

/*
 * An entry holds its dialog, so that no new dialog takes the address it is
 * found by; a dialog that only the entry holds has ended with its session
 * (after the session's last BYE). Those go in a sweep each time the table
 * has doubled since the previous one, which keeps the cost per call flat.
 */
void sweep(void)
{
	if (nroutes < 2 * nswept + 32)
		return;
	(void)hash_apply(routes, sweep_handler, nullptr);
	nswept = nroutes;
}

void closed_handler(int err, void *arg) noexcept
{
	auto *r = static_cast<struct conn_route *>(arg);
	/* libre has released the keep-alive already. */
	r->ka = nullptr;
	DEBUG_INFO("connection from %J closed (%m): requests of its dialog "
		   "go to the remote target\n",
		   &r->peer, err);
	mem_deref(r);
}

} /* namespace */

void call_conn_own(void)
{
	owner.store(std::this_thread::get_id());
}

bool call_conn_owner(void)
{
	return owner.load() == std::this_thread::get_id();
}

int call_conn_bind(struct sipsess *sess, enum sip_transp tp,
		   const struct sa *peer)
{
	assert(call_conn_owner());
	struct sip_dialog *dlg = sipsess_dialog(sess);
	if (!dlg || !peer || !sa_isset(peer, SA_ALL))
		return EINVAL;
	if (tp != SIP_TRANSP_TCP && tp != SIP_TRANSP_TLS)
		return 0;
	if (!routes) {
		int err = hash_alloc(&routes, 256);
		if (err)
			return err;
	}
	sweep();
	mem_deref(route_find(dlg));

	auto *r = static_cast<struct conn_route *>(
		mem_zalloc(sizeof(struct conn_route), route_destructor));
	if (!r)
		return ENOMEM;
	hash_append(routes, dialog_key(dlg), &r->he, r);
	++nroutes;
	r->dlg = static_cast<struct sip_dialog *>(mem_ref(dlg));
	r->peer = *peer;
	r->tp = tp;
	int err =
		re_sdprintf(&r->text, "sip:%J%s", peer, sip_transp_param(tp));
	if (!err) {
		struct pl pl;
		pl_set_str(&pl, r->text);
		err = uri_decode(&r->route, &pl);
	}
	if (err) {
		mem_deref(r);
		return err;
	}
	return 0;
}

int call_conn_watch(struct sip *sip, struct sipsess *sess,
		    const struct sip_msg *msg)
{
	assert(call_conn_owner());
	if (!msg)
		return EINVAL;
	struct conn_route *r = route_find(sipsess_dialog(sess));
	if (!r || r->watched)
		return 0;
	/* Someone else answered (after a redirect): the dialog is theirs. */
	if (msg->tp != r->tp || !sa_cmp(&r->peer, &msg->src, SA_ALL)) {
		mem_deref(r);
		return 0;
	}
	int err = sip_keepalive_start(&r->ka, sip, msg, WATCH_INTERVAL,
				      closed_handler, r);
	if (err) {
		/* Not up any more: the remote target, as without an entry. */
		mem_deref(r);
		return err;
	}
	r->watched = true;
	return 0;
}

const struct uri *call_conn_route(const struct sip_dialog *dlg)
{
	assert(call_conn_owner());
	/* Until the far end answers, an outbound INVITE goes where its
	 * Request-URI says: the caller chose it, and a redirect changes it. */
	if (!sip_dialog_established(dlg))
		return nullptr;
	struct conn_route *r = route_find(dlg);
	if (!r)
		return nullptr;
	/* The stack released its connections without reporting each. */
	if (r->watched && !r->ka) {
		mem_deref(r);
		return nullptr;
	}
	return &r->route;
}

static bool close_handler(struct le *le, void *arg)
{
	(void)arg;
	mem_deref(le->data);
	return false;
}

void call_conn_close(void)
{
	assert(call_conn_owner() || !routes);
	if (routes)
		(void)hash_apply(routes, close_handler, nullptr);
	routes = static_cast<struct hash *>(mem_deref(routes));
	nroutes = 0;
	nswept = 0;
}
