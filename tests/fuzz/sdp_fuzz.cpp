/*
 * SDP bodies as a far end sends them in an INVITE, a re-INVITE or an
 * answer: the switch's own check of the body, then, for a body it takes,
 * libre's decoding into a session with the call's formats and the
 * address RTP would go to, which must be one the check allowed.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include "sip/call_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *p = reinterpret_cast<const char *>(data);
	for (bool reoffer : {false, true}) {
		struct sdp_check chk = {-1, false};
		int err = sdp_body_check(p, size, reoffer, &chk);
		if (err && err != EINVAL && err != EPROTO)
			abort();
		if (err)
			continue;
		if (chk.pt < 0 || chk.pt > 127 || (chk.hold && !reoffer))
			abort();

		struct sa laddr;
		sa_set_str(&laddr, "127.0.0.1", 0);
		struct sdp_session *sess = nullptr;
		struct sdp_media *m = nullptr;
		if (sdp_session_alloc(&sess, &laddr) ||
		    sdp_media_add(&m, sess, "audio", 4000, sdp_proto_rtpavp)) {
			mem_deref(sess);
			continue;
		}
		(void)sdp_format_add(NULL, m, false, "0", "PCMU", 8000, 1, NULL,
				     NULL, NULL, false, NULL);
		(void)sdp_format_add(NULL, m, false, "8", "PCMA", 8000, 1, NULL,
				     NULL, NULL, false, NULL);
		(void)sdp_format_add(NULL, m, false, "101", "telephone-event",
				     8000, 1, NULL, NULL, NULL, false, NULL);
		struct mbuf *mb = mbuf_alloc(size + 1);
		if (mb) {
			(void)mbuf_write_mem(mb, data, size);
			mb->pos = 0;
			if (!sdp_decode(sess, mb, !reoffer)) {
				const struct sa *ra = sdp_media_raddr(m);
				if (!chk.hold && ra && sa_isset(ra, SA_ADDR) &&
				    sa_port(ra) && !rtp_addr_usable(ra))
					abort();
			}
		}
		mem_deref(mb);
		mem_deref(sess);
	}
	return 0;
}
