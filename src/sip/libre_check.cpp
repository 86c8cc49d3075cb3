/* Whether the libre at hand is the one the program was checked against
 * (libre_check.h). */
#define DEBUG_MODULE "libre"
#define DEBUG_LEVEL 5
#include <re.h>
#include <re_dbg.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sip/libre_check.h"
#include "sip/libre_private.h"

#ifndef VARNOCK_LIBRE_BUILD_VERSION
#define VARNOCK_LIBRE_BUILD_VERSION "unknown"
#endif

namespace
{

const char *version_seen()
{
	const char *v = std::getenv("VARNOCK_TEST_LIBRE_VERSION");
	if (v && *v)
		return v;
	v = sys_libre_version_get();
	return v ? v : "unknown";
}

struct verdict {
	const char *run;
	bool ok;
};

const verdict &decide()
{
	static const verdict d = [] {
		verdict v{version_seen(), false};
		v.ok = !std::strcmp(v.run, LIBRE_VERIFIED_VERSION) &&
		       !std::strcmp(VARNOCK_LIBRE_BUILD_VERSION,
				    LIBRE_VERIFIED_VERSION);
		return v;
	}();
	return d;
}

/* Known values, read back through the copied record. */
constexpr int PROBE_LAYER = -987654;
int probe_arg;

bool probe_send(int *err, struct sa *dst, struct mbuf *mb, void *arg)
{
	(void)err;
	(void)dst;
	(void)mb;
	(void)arg;
	return false;
}

bool probe_recv(struct sa *src, struct mbuf *mb, void *arg)
{
	(void)src;
	(void)mb;
	(void)arg;
	return false;
}

bool probe(struct udp_sock *us)
{
	struct udp_helper *uh = nullptr;
	if (udp_register_helper(&uh, us, PROBE_LAYER, probe_send, probe_recv,
				&probe_arg))
		return false;
	const auto *rec = reinterpret_cast<const struct udp_helper_rec *>(uh);
	bool ok = rec->le.data == rec && rec->layer == PROBE_LAYER &&
		  rec->sendh == probe_send && rec->recvh == probe_recv &&
		  rec->arg == &probe_arg &&
		  udp_helper_find(us, PROBE_LAYER) == uh;
	mem_deref(uh);
	return ok;
}

/* 0 not probed yet, 1 matches, 2 does not. */
std::atomic<int> helpers_state;

} /* namespace */

bool libre_verified(void)
{
	return decide().ok;
}

void libre_check_report(void)
{
	static std::atomic<bool> done;
	if (libre_verified() || done.exchange(true))
		return;
	DEBUG_NOTICE("libre %s is not the " LIBRE_VERIFIED_VERSION
		     " this program was checked with (built with %s): "
		     "timers, dialog routes, SIP and HTTP decoding and "
		     "batched UDP reads are libre's own\n",
		     decide().run, VARNOCK_LIBRE_BUILD_VERSION);
}

bool libre_udp_helpers_ok(struct udp_sock *us)
{
	if (!libre_verified() || !us)
		return false;
	int s = helpers_state.load();
	if (!s) {
		s = probe(us) ? 1 : 2;
		helpers_state.store(s);
		if (s == 2)
			DEBUG_NOTICE(
				"libre's UDP helper record is not the one "
				"this program knows: UDP sockets are read "
				"one datagram at a time\n");
	}
	return s == 1;
}
