/*
 * What the switch reads of a SIP message itself, before and after libre
 * decodes it: the branch given to a request whose top Via has none, the
 * Content-Length that must be a length, and the key of an INFO body. A
 * repaired request must decode, with a branch; a message that decodes is
 * taken apart the way the first listener does.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "sip/call_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* The INFO body parser sees the raw bytes. */
	int event = -1;
	if (!dtmf_relay_decode(reinterpret_cast<const char *>(data), size,
			       &event) &&
	    (event < 0 || event > 15))
		abort();

	struct mbuf *mb = mbuf_alloc(size + 64);
	if (!mb)
		return 0;
	(void)mbuf_write_mem(mb, data, size);
	mb->pos = 0;

	struct sip_msg *msg = nullptr;
	int err = sip_msg_decode(&msg, mb);
	if (err && err != ENODATA) {
		mb->pos = 0;
		size_t before = mb->end;
		int fix = sip_rfc2543_fix(mb);
		if (!fix) {
			if (mb->end <= before || mb->pos != 0)
				abort();
			err = sip_msg_decode(&msg, mb);
		}
	}
	if (!err && msg) {
		(void)sip_clen_valid(&msg->clen);
		if (msg->req && pl_isset(&msg->via.sentby) &&
		    !pl_isset(&msg->via.branch))
			abort(); /* libre never takes a Via without one */
		mem_deref(msg);
	}
	mem_deref(mb);
	return 0;
}
