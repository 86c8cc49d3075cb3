/*
 * Max-Forwards of the INVITEs of legs placed for another call, by their
 * session (see call_maxfwd.h).
 */
#include <re.h>
#include <cstring>
#include <unordered_map>
#include "sip/call_maxfwd.h"

/*
 * The first INVITE goes out inside sipsess_connect, before the session is
 * known: maxfwd_next holds its value, and the session it is sent for is
 * noted then.
 */
static thread_local std::unordered_map<const void *, int> maxfwd_of;
static thread_local int maxfwd_next = -1;
static thread_local const void *maxfwd_noted;

struct mbuf *call_maxfwd_apply(const char *met, int metl, struct mbuf *mb,
			       const void *arg)
{
	if (!met || !mb || !arg || (maxfwd_of.empty() && maxfwd_next < 0))
		return nullptr;
	const size_t n = metl < 0 ? std::strlen(met) : size_t(metl);
	if (n != 6 || std::memcmp(met, "INVITE", 6))
		return nullptr;
	int hops = -1;
	auto it = maxfwd_of.find(arg);
	if (it != maxfwd_of.end()) {
		hops = it->second;
	} else if (maxfwd_next >= 0) {
		try {
			maxfwd_of.emplace(arg, maxfwd_next);
		} catch (...) {
			return nullptr;
		}
		hops = maxfwd_next;
		maxfwd_noted = arg;
		maxfwd_next = -1;
	}
	static const char lead[] = "Max-Forwards: 70\r\n";
	const size_t ll = sizeof(lead) - 1;
	if (hops < 0 || mbuf_get_left(mb) < ll ||
	    std::memcmp(mbuf_buf(mb), lead, ll))
		return nullptr;
	struct mbuf *out = mbuf_alloc(mbuf_get_left(mb) + 8);
	if (!out)
		return nullptr;
	if (mbuf_printf(out, "Max-Forwards: %d\r\n", hops) ||
	    mbuf_write_mem(out, mbuf_buf(mb) + ll, mbuf_get_left(mb) - ll)) {
		mem_deref(out);
		return nullptr;
	}
	out->pos = 0;
	return out;
}

void call_maxfwd_forget(const struct sipsess *sess)
{
	if (sess)
		maxfwd_of.erase(sess);
}

void call_maxfwd_expect(int hops)
{
	maxfwd_next = hops;
	maxfwd_noted = nullptr;
}

int call_maxfwd_placed(const struct sipsess *sess, int err, int hops)
{
	maxfwd_next = -1;
	/* A session that failed is gone; its address may be reused. */
	if (err && maxfwd_noted)
		maxfwd_of.erase(maxfwd_noted);
	maxfwd_noted = nullptr;
	/* For an INVITE sent later (a name still to resolve) and the
	 * resends after a challenge. */
	if (!err && hops >= 0) {
		try {
			maxfwd_of[sess] = hops;
		} catch (...) {
			err = ENOMEM;
		}
	}
	return err;
}
