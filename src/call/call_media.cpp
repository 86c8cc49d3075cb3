/*
 * Each call's media session: the RTP socket and the local SDP, the far
 * end's SDP in offers and answers, the learning window for the source of
 * its media, the received audio handed to the running actions and relayed
 * to a bridged call, and the STUN mapping of the RTP port. Main thread,
 * except call_rtp_send, call_rtp_prepare, call_rtp_fd, call_rtp_counted
 * and call_dst_audio, which a pacing thread uses (under the call's media
 * lock where they touch the sequence counter or the address).
 */
#include <re.h>
#include <rem.h>
#include <netinet/in.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include "call/call.h"
#include "call/call_dtmf.h"
#include "call/call_internal.h"
#include "call/call_relay.h"
#include "call/call_srtp.h"
#include "sip/sdp_crypto.h"
#include "audio/codec.h"
#include "call/stun.h"
#include "audio/vad.h"
#include "audio/wavfile.h"
#include "cxx/ref.h"

#define DEBUG_MODULE "call"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

/* ---- media session ------------------------------------------------- */

static void rtp_recv_handler(const struct sa *src,
			     const struct rtp_header *hdr, struct mbuf *mb,
			     void *arg) noexcept;
static void rtp_libre_recv_handler(const struct sa *src,
				   const struct rtp_header *hdr,
				   struct mbuf *mb, void *arg) noexcept;
static void mnat_rtp_estab_handler(int err, const struct sa *map,
				   void *arg) noexcept;

/* ---- SRTP: the a=crypto lines of offers and answers, and the keys ---- */

enum {
	SRTP_LINES_MAX = 8, /* a=crypto lines of the far end read */
	SRTP_TAG_ROOM = 16, /* what protecting a packet appends, at most */
};
static_assert(SRTP_FP_SIZE == 20, "the fingerprint is an HMAC-SHA1");

/* The first audio line of an SDP body as SRTP reads it: its profile and
 * its a=crypto values in their order. The values point into the body. */
struct srtp_sdp {
	bool audio;
	bool savp; /* RTP/SAVP */
	size_t n;
	struct pl vals[SRTP_LINES_MAX];
};

static void srtp_sdp_read(struct srtp_sdp *s, const struct mbuf *mb)
{
	*s = {};
	struct pl body;
	body.p = reinterpret_cast<const char *>(mbuf_buf(mb));
	body.l = mbuf_get_left(mb);
	bool in_audio = false;
	while (body.l) {
		const auto *nl = static_cast<const char *>(
			std::memchr(body.p, '\n', body.l));
		const size_t len =
			nl ? static_cast<size_t>(nl - body.p) : body.l;
		struct pl line;
		line.p = body.p;
		line.l = len;
		if (line.l && line.p[line.l - 1] == '\r')
			--line.l;
		const size_t skip = nl ? len + 1 : len;
		body.p += skip;
		body.l -= skip;
		if (line.l >= 2 && line.p[0] == 'm' && line.p[1] == '=') {
			if (s->audio)
				break;
			struct pl media, port, proto;
			in_audio = !re_regex(line.p, line.l,
					     "m=[^ ]+ [^ ]+ [^ ]+", &media,
					     &port, &proto) &&
				   !pl_strcmp(&media, "audio");
			if (in_audio) {
				s->audio = true;
				s->savp = !pl_strcasecmp(&proto,
							 sdp_proto_rtpsavp);
			}
			continue;
		}
		if (in_audio && s->n < SRTP_LINES_MAX && line.l > 9 &&
		    !std::memcmp(line.p, "a=crypto:", 9)) {
			s->vals[s->n].p = line.p + 9;
			s->vals[s->n].l = line.l - 9;
			++s->n;
		}
	}
}

/*
 * What a leg under policy mode does with an offer read by srtp_sdp_read:
 * 1 with *chosen set to the far end's line to take (SRTP), 0 for plain
 * RTP, -1 when the offer is refused (a log line says why; who names the
 * leg). An RTP/SAVP offer needs a usable line; RTP/AVP with one is taken
 * as SRTP too (best-effort SDES), unless SRTP is off.
 */
static int srtp_offer_decide(const struct srtp_sdp *s, uint8_t mode,
			     struct sdp_crypto *chosen, const char *who)
{
	if (mode == SRTP_OFF) {
		if (!s->savp)
			return 0;
		DEBUG_WARNING("%s: the offer asks for SRTP (RTP/SAVP), which "
			      "is off here\n",
			      who);
		return -1;
	}
	if (s->n && !sdp_crypto_choose(s->vals, s->n, chosen, who))
		return 1;
	if (s->savp) {
		DEBUG_WARNING("%s: RTP/SAVP offer without a usable a=crypto "
			      "line\n",
			      who);
		return -1;
	}
	if (mode == SRTP_REQUIRED) {
		DEBUG_WARNING("%s: the offer has no usable a=crypto line and "
			      "SRTP is required\n",
			      who);
		return -1;
	}
	return 0;
}

bool call_srtp_offer_refused(const struct sip_msg *msg, uint8_t mode)
{
	if (!msg)
		return false;
	/* The switch would make the offer then, of plain RTP. */
	if (!mbuf_get_left(msg->mb)) {
		if (mode != SRTP_REQUIRED)
			return false;
		DEBUG_WARNING("INVITE from %J without an offer, and SRTP is "
			      "required\n",
			      &msg->src);
		return true;
	}
	char who[64];
	(void)re_snprintf(who, sizeof(who), "INVITE from %J", &msg->src);
	struct srtp_sdp s;
	srtp_sdp_read(&s, msg->mb);
	struct sdp_crypto chosen;
	const int r = srtp_offer_decide(&s, mode, &chosen, who);
	if (r > 0)
		sdp_crypto_clear(&chosen);
	return r < 0;
}

/* The leg's media is SRTP with s from now on (s referenced). */
/* What tells the far end's line apart from another of its: a digest of
 * its tag, suite and key, so that no copy of the key is kept. */
static void srtp_fingerprint(const struct sdp_crypto *line,
			     uint8_t fp[SRTP_FP_SIZE])
{
	uint8_t d[8 + SDP_CRYPTO_KEY_SALT];
	std::memcpy(d, &line->tag, 4);
	const uint32_t suite = line->suite;
	std::memcpy(d + 4, &suite, 4);
	std::memcpy(d + 8, line->keys[0].key_salt, SDP_CRYPTO_KEY_SALT);
	static const uint8_t label[] = "far end's SDES line";
	hmac_sha1(label, sizeof(label), d, sizeof(d), fp, SRTP_FP_SIZE);
	std::memset(d, 0, sizeof(d));
}

/* The leg's media is SRTP with s from now on (its reference taken), the
 * far end's line being remote; keys it had before are let go. */
static void srtp_start(struct call *c, struct call_srtp *s,
		       const struct sdp_crypto *local,
		       const struct sdp_crypto *remote)
{
	struct call_srtp *old;
	{
		std::scoped_lock lk(c->media_lock);
		old = c->srtp;
		c->srtp = s;
	}
	srtp_fingerprint(remote, c->srtp_remote_fp);
	c->srtp_on = true;
	relay_srtp_set(c->relay_rx, s);
	mem_deref(old);
	DEBUG_INFO("%s: media is SRTP (%s, tag %u)%s\n", c->call_id,
		   local->suite_name, local->tag, old ? ", new keys" : "");
}

/*
 * Whether a re-offer on a leg with SRTP is refused: one that drops SRTP,
 * or that the leg's policy refuses. Read before the offer changes
 * anything. True after a log line.
 */
static bool srtp_reoffer_refused(struct call *c, const struct sip_msg *msg)
{
	struct srtp_sdp s;
	srtp_sdp_read(&s, msg->mb);
	struct sdp_crypto offer;
	const int r = srtp_offer_decide(&s, c->srtp_mode, &offer, c->call_id);
	if (r > 0)
		sdp_crypto_clear(&offer);
	if (!r)
		DEBUG_WARNING("%s: the new offer drops SRTP; refused\n",
			      c->call_id);
	return r <= 0;
}

/* Answer an offer that takes SRTP with a line of our own: the first offer
 * of an inbound leg, or a re-offer (again), which keeps the keys when the
 * far end's line is the one it had and brings new ones both ways when it
 * is not. 0, or an error for an offer to refuse. */
static int srtp_answer(struct call *c, const struct sip_msg *msg, bool again)
{
	struct srtp_sdp s;
	srtp_sdp_read(&s, msg->mb);
	struct sdp_crypto offer, ans;
	const int r = srtp_offer_decide(&s, c->srtp_mode, &offer, c->call_id);
	if (r <= 0)
		return r < 0 || again ? EPROTO : 0;
	if (again) {
		uint8_t fp[SRTP_FP_SIZE];
		srtp_fingerprint(&offer, fp);
		if (!std::memcmp(fp, c->srtp_remote_fp, SRTP_FP_SIZE)) {
			sdp_crypto_clear(&offer);
			return 0;
		}
	}
	struct call_srtp *srtp = nullptr;
	int err = sdp_crypto_answer(&ans, &offer);
	if (!err)
		err = call_srtp_alloc(&srtp, &ans, &offer);
	if (!err)
		err = sdp_media_set_lattr(c->sdp_media, true, "crypto", "%H",
					  sdp_crypto_print, &ans);
	if (!err)
		srtp_start(c, srtp, &ans, &offer);
	else
		mem_deref(srtp);
	sdp_crypto_clear(&offer);
	sdp_crypto_clear(&ans);
	if (err)
		DEBUG_WARNING("%s: SRTP not set up (%m)\n", c->call_id, err);
	return err;
}

static void srtp_offer_destructor(void *arg) noexcept
{
	auto *o = static_cast<struct sdp_crypto *>(arg);
	sdp_crypto_clear(&o[0]);
	sdp_crypto_clear(&o[1]);
}

/* An outbound leg's offer: a line of each suite with fresh keys, kept
 * until the answer says which one the far end took. */
static int srtp_offer_lines(struct call *c)
{
	auto *o = static_cast<struct sdp_crypto *>(mem_zalloc(
		2 * sizeof(struct sdp_crypto), srtp_offer_destructor));
	if (!o)
		return ENOMEM;
	int err =
		sdp_crypto_local(&o[0], 1, SDP_CRYPTO_AES_CM_128_HMAC_SHA1_80);
	err |= sdp_crypto_local(&o[1], 2, SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32);
	for (int i = 0; !err && i < 2; ++i)
		err = sdp_media_set_lattr(c->sdp_media, false, "crypto", "%H",
					  sdp_crypto_print, &o[i]);
	if (err) {
		mem_deref(o);
		return err;
	}
	c->srtp_offer = o;
	return 0;
}

/* The answer to our offer of SRTP: its line for one of ours gives the
 * keys. None: plain RTP, unless SRTP is required or the answer is
 * RTP/SAVP, which ends the call. 0 or an error. */
static int srtp_answered(struct call *c, const struct sip_msg *msg)
{
	struct srtp_sdp s;
	srtp_sdp_read(&s, msg->mb);
	struct sdp_crypto r;
	const struct sdp_crypto *mine = nullptr;
	bool got = s.n && !sdp_crypto_choose(s.vals, s.n, &r, c->call_id);
	for (int i = 0; got && !mine && i < 2; ++i)
		if (c->srtp_offer[i].tag == r.tag &&
		    c->srtp_offer[i].suite == r.suite)
			mine = &c->srtp_offer[i];
	int err = 0;
	if (mine) {
		struct call_srtp *srtp = nullptr;
		err = call_srtp_alloc(&srtp, mine, &r);
		if (!err) {
			srtp_start(c, srtp, mine, &r);
			/* Later offers carry the line taken only. */
			struct sdp_crypto keep = *mine;
			err = sdp_media_set_lattr(c->sdp_media, true, "crypto",
						  "%H", sdp_crypto_print,
						  &keep);
			sdp_crypto_clear(&keep);
		}
	} else if (c->srtp_mode == SRTP_REQUIRED || s.savp) {
		DEBUG_WARNING("%s: the answer takes none of our a=crypto lines"
			      " and SRTP is required\n",
			      c->call_id);
		err = EPROTO;
	} else {
		sdp_media_del_lattr(c->sdp_media, "crypto");
	}
	if (got)
		sdp_crypto_clear(&r);
	c->srtp_offer =
		static_cast<struct sdp_crypto *>(mem_deref(c->srtp_offer));
	return err;
}

/* A packet of the leg's own, protected: the payload at mb's position
 * copied behind a new header into the sending thread's own buffer (the
 * caller's mb stays plain, for its other readers), which holds it until
 * the thread's next protected packet. Under media_lock. */
static int srtp_build(struct call *c, bool ext, bool marker, uint8_t pt,
		      uint32_t ts, const struct mbuf *mb, struct mbuf **outp)
{
	/* One buffer per sending thread (the main loop, each pacing
	 * thread), not an allocation per packet. */
	thread_local cxx::ref<struct mbuf> scratch;
	const size_t len = mbuf_get_left(mb);
	const size_t size = RTP_HEADER_SIZE + len + SRTP_TAG_ROOM;
	if (!scratch.get())
		scratch = cxx::ref<struct mbuf>(mbuf_alloc(size));
	struct mbuf *out = scratch.get();
	if (!out)
		return ENOMEM;
	mbuf_rewind(out);
	if (out->size < size && mbuf_resize(out, size))
		return ENOMEM;
	out->pos = RTP_HEADER_SIZE;
	int err = mbuf_write_mem(out, mbuf_buf(mb), len);
	out->pos = 0;
	if (!err)
		err = rtp_encode(c->rs, ext, marker, pt, ts, out);
	out->pos = 0;
	if (!err)
		err = call_srtp_protect(c->srtp, out);
	out->pos = 0;
	if (err)
		return err;
	*outp = out;
	return 0;
}

static void dtmf_dec_handler(char digit, void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (c->dtmf_h && !c->telev_seen)
		c->dtmf_h(c, telev_digit2code(digit), c->dtmf_a);
}

void call_dst_audio(struct call *c, struct sa *dst)
{
	std::scoped_lock lk(c->media_lock);
	*dst = c->dst_audio;
}

int call_rtp_send(struct call *c, bool ext, bool marker, uint8_t pt,
		  uint32_t ts, struct mbuf *mb)
{
	if (!c || !c->rs)
		return EINVAL;
	std::scoped_lock lk(c->media_lock);
	/* Nothing goes to a far end that takes no media (hold), nor to an
	 * address that would reach more than the far end. */
	if (!c->far_receives || !rtp_addr_usable(&c->dst_audio))
		return 0;
	int err;
	if (c->srtp) {
		struct mbuf *out = nullptr;
		err = srtp_build(c, ext, marker, pt, ts, mb, &out);
		if (!err)
			err = udp_send(static_cast<struct udp_sock *>(
					       rtp_sock(c->rs)),
				       &c->dst_audio, out);
	} else {
		err = rtp_send(c->rs, &c->dst_audio, ext, marker, pt, ts, mb);
	}
	if (!err) {
		c->rtp_sent.fetch_add(1, std::memory_order_relaxed);
		metrics_add(METRIC_RTP_SENT);
	}
	return err;
}

int call_rtp_prepare(struct call *c, uint8_t pt, uint32_t ts, struct mbuf *mb,
		     int *fdp, struct sa *dst)
{
	if (!c || !c->rs || !mb || !dst || mb->pos < RTP_HEADER_SIZE)
		return EINVAL;
	std::scoped_lock lk(c->media_lock);
	if (!c->far_receives || !rtp_addr_usable(&c->dst_audio))
		return ENOENT;
	if (fdp) {
		/* The socket rtp_send would take for the address. */
		*fdp = call_rtp_fd(c, sa_af(&c->dst_audio));
		if (*fdp < 0)
			return EBADF;
	}
	/* The header takes the socket's next sequence number under the
	 * lock. */
	size_t start = mb->pos - RTP_HEADER_SIZE;
	mb->pos = start;
	int err = rtp_encode(c->rs, false, false, pt, ts, mb);
	mb->pos = start;
	/* Sent as it is from here: protected in place. */
	if (!err && c->srtp)
		err = call_srtp_protect(c->srtp, mb);
	mb->pos = start;
	if (err)
		return err;
	*dst = c->dst_audio;
	return 0;
}

int call_rtp_fd(const struct call *c, int af)
{
	if (!c || !c->rs)
		return -1;
	return udp_sock_fd(static_cast<struct udp_sock *>(rtp_sock(c->rs)),
			   af);
}

void call_rtp_counted(struct call *c)
{
	c->rtp_sent.fetch_add(1, std::memory_order_relaxed);
}

void call_rtp_prefetch(const struct call *c, bool rtp)
{
	if (!c)
		return;
	if (rtp) {
		/* libre's RTP socket starts with the sequence number and
		 * source that each packet's header takes. */
		if (c->rs)
			__builtin_prefetch(c->rs, 1);
		return;
	}
	/* From the lock to the counter: two or three lines. */
	__builtin_prefetch(&c->media_lock, 1);
	__builtin_prefetch(&c->dst_audio);
	__builtin_prefetch(&c->rtp_sent, 1);
}

/* As call_rtp_send for a relayed packet, which leaves with the others
 * relayed in this pass of the loop. */
static int call_rtp_relay(struct call *c, bool ext, bool marker, uint8_t pt,
			  uint32_t ts, struct mbuf *mb)
{
	if (!c->rs)
		return EINVAL;
	std::scoped_lock lk(c->media_lock);
	if (!c->far_receives || !rtp_addr_usable(&c->dst_audio))
		return 0;
	int err;
	if (c->srtp) {
		/* Each leg its own keys: the packet leaves protected with the
		 * far end's of this leg, whatever the other leg spoke. */
		struct mbuf *out = nullptr;
		err = srtp_build(c, ext, marker, pt, ts, mb, &out);
		if (!err)
			err = relay_queue(c->rs, &c->dst_audio, mbuf_buf(out),
					  mbuf_get_left(out));
	} else {
		err = relay_send(c->rs, &c->dst_audio, ext, marker, pt, ts,
				 mb);
	}
	if (!err) {
		c->rtp_sent.fetch_add(1, std::memory_order_relaxed);
		metrics_add(METRIC_RTP_SENT);
	}
	return err;
}

int call_payload_type(const struct call *c)
{
	return c ? c->audio_pt.load() : -1;
}

/* Bind the RTP socket, build the local SDP and write an offer. */
int desc_handler(struct mbuf **descp, const struct sa *src,
		 const struct sa *dst, void *arg)
{
	auto *c = static_cast<struct call *>(arg);
	if (c->rs)
		return sdp_encode(descp, c->sdp, true);

	int err = rtp_listen(&c->rs, IPPROTO_UDP, src, rtp_start, rtp_end,
			     false, rtp_libre_recv_handler, NULL, c);
	if (err)
		return err;
	/* Should libre's reader take the socket, it reads any datagram
	 * whole (its default would cut a large one). */
	udp_rxsz_set(static_cast<struct udp_sock *>(rtp_sock(c->rs)),
		     RTP_DATAGRAM_MAX);
	err = sdp_session_alloc(&c->sdp, rtp_local(c->rs));
	if (err)
		return err;
	/* Our offer is RTP/SAVP only where SRTP is required; an offer to us
	 * may come in either profile. */
	const bool savp = c->uac && c->srtp_mode == SRTP_REQUIRED;
	err = sdp_media_add(&c->sdp_media, c->sdp, "audio",
			    sa_port(rtp_local(c->rs)),
			    savp ? sdp_proto_rtpsavp : sdp_proto_rtpavp);
	if (!err && !c->uac && c->srtp_mode != SRTP_OFF)
		err = sdp_media_set_alt_protos(
			c->sdp_media, 2, sdp_proto_rtpavp, sdp_proto_rtpsavp);
	if (!err && c->uac && c->srtp_mode != SRTP_OFF)
		err = srtp_offer_lines(c);
	if (err)
		return err;
	if (stun_sess && dst && !sa_is_linklocal(dst)) {
		if (stun_media_alloc(&c->stun_media, stun_sess,
				     rtp_sock(c->rs), dst, IPPROTO_UDP,
				     mnat_rtp_estab_handler, c))
			c->stun_media = nullptr;
	}
	/* Every waiting packet is read at once; should that fail, libre's
	 * reader takes one at a time. */
	if (relay_listen(&c->relay_rx, c->rs, rtp_recv_handler, c,
			 STUN_MEDIA_LAYER))
		c->relay_rx = nullptr;
	err = sdp_format_add(NULL, c->sdp_media, false, "0", "PCMU", 8000, 1,
			     NULL, NULL, NULL, false, NULL);
	err |= sdp_format_add(NULL, c->sdp_media, false, "8", "PCMA", 8000, 1,
			      NULL, NULL, NULL, false, NULL);
	err |= sdp_format_add(NULL, c->sdp_media, false, "101",
			      "telephone-event", 8000, 1, NULL, NULL, NULL,
			      false, NULL);
	if (err)
		return err;
	err = sdp_encode(descp, c->sdp, true);
	if (inband_dtmf_alloc(&c->dec, 8000, dtmf_dec_handler, c))
		c->dec = nullptr;
	return err;
}

/*
 * The call's audio format: the far end's first format that is PCMU or
 * PCMA and that we carry (telephone-event, listed first or not, is no
 * audio). Decoding renumbered our formats to the far end's numbers.
 */
static const struct sdp_format *audio_format(const struct call *c)
{
	const struct list *lst = sdp_media_format_lst(c->sdp_media, false);
	for (struct le *le = lst ? lst->head : nullptr; le; le = le->next) {
		auto *f = static_cast<const struct sdp_format *>(le->data);
		const struct sdp_format *lf =
			sdp_media_lformat(c->sdp_media, f->pt);
		const char *name = f->name ? f->name : lf ? lf->name : nullptr;
		if (lf && name &&
		    (!str_casecmp(name, "PCMU") || !str_casecmp(name, "PCMA")))
			return f;
	}
	return nullptr;
}

/* The far end's SDP has been decoded: take its address, format and
 * direction; a new address opens the learning window for the source of
 * its media. */
static void update_media(struct call *c, const struct sdp_check *chk)
{
	const struct sa *raddr = sdp_media_raddr(c->sdp_media);
	/* The direction libre keeps is ours: the far end's "sendonly" is
	 * SDP_RECVONLY, we only receive. */
	enum sdp_dir dir = sdp_media_rdir(c->sdp_media);
	bool held = chk->hold || dir != SDP_SENDRECV;
	bool receives = !chk->hold && (dir & SDP_SENDONLY);
	{
		std::scoped_lock lk(c->media_lock);
		if (raddr && !chk->hold)
			c->dst_audio = *raddr;
		c->far_receives = receives;
	}
	if (raddr && !chk->hold)
		(void)rtp_learn_sdp(&c->learn, raddr);
	if (held != c->held)
		DEBUG_INFO("%s: far end %s\n", c->call_id,
			   held ? "holds the call" : "resumes the call");
	c->held = held;
	const struct sdp_format *f = audio_format(c);
	if (!f) {
		c->destroy = true;
		DEBUG_WARNING("no common media format found\n");
		return;
	}
	c->audio_pt = f->pt;
	/* A static payload type may come without an rtpmap: name it by our
	 * own format of that number. */
	const struct sdp_format *lf = sdp_media_lformat(c->sdp_media, f->pt);
	const struct sdp_format *nf = f->name ? f : lf ? lf : f;
	c->codec =
		nf->name && !str_casecmp(nf->name, "PCMA") ? "PCMA" : "PCMU";
	DEBUG_INFO("SDP media format: %s/%u/%u (payload type: %u)\n", nf->name,
		   nf->srate, unsigned{nf->ch}, unsigned(f->pt));
}

int offer_handler(struct mbuf **descp, const struct sip_msg *msg,
		  void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	bool got_offer = msg && mbuf_get_left(msg->mb) > 0;
	if (got_offer) {
		/* A re-INVITE's offer may put the call on hold with an
		 * unspecified address; the first offer may not. */
		struct sdp_check chk;
		int err = sdp_body_check(
			reinterpret_cast<const char *>(mbuf_buf(msg->mb)),
			mbuf_get_left(msg->mb), msg != c->msg, &chk);
		/* A leg with SRTP keeps it through the far end's new
		 * offers. */
		const bool again = msg != c->msg && c->srtp;
		if (!err && again && srtp_reoffer_refused(c, msg))
			err = EPROTO;
		if (!err)
			err = sdp_decode(c->sdp, msg->mb, true);
		if (err) {
			DEBUG_WARNING("%s: unusable SDP offer (%m)\n",
				      c->call_id, err);
			return err;
		}
		update_media(c, &chk);
		/* The first offer of an inbound leg settles SRTP for the
		 * call; repeated answers to it keep the keys. */
		if (again || (!c->uac && msg == c->msg && !c->srtp)) {
			err = srtp_answer(c, msg, again);
			if (err)
				return err;
		}
	}
	int err = sdp_encode(descp, c->sdp, !got_offer);
	/* The session answers a re-INVITE 200 once this returns 0. */
	if (!err && msg && msg != c->msg && msg->req)
		call_reinvite_answered(c, msg);
	return err;
}

int answer_handler(const struct sip_msg *msg, void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	struct sdp_check chk;
	int err = sdp_body_check(
		reinterpret_cast<const char *>(mbuf_buf(msg->mb)),
		mbuf_get_left(msg->mb), false, &chk);
	if (!err)
		err = sdp_decode(c->sdp, msg->mb, false);
	if (err) {
		DEBUG_WARNING("%s: unusable SDP answer (%m)\n", c->call_id,
			      err);
		c->destroy = true;
		return err;
	}
	update_media(c, &chk);
	if (c->srtp_offer && !c->srtp) {
		err = srtp_answered(c, msg);
		if (err) {
			c->destroy = true;
			return err;
		}
	}
	return 0;
}

static void mnat_rtp_estab_handler(int err, const struct sa *map,
				   void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (err || !map || !c->sdp_media)
		return;
	sdp_media_set_laddr(c->sdp_media, map);
	sdp_session_set_laddr(c->sdp, map);
	struct mbuf *desc = nullptr;
	if (!sdp_encode(&desc, c->sdp, true) && c->sess)
		(void)sipsess_modify(c->sess, desc);
	mem_deref(desc);
}

/* Local use of one received audio payload (position at its first byte). */
static void handle_speech(struct call *c, struct mbuf *mb, int codec)
{
	/* Decoded only for a listener: a bridged call with none relays
	 * every packet and decodes none. */
	const bool keys = c->dtmf_h && c->dec && !c->telev_seen;
	const bool speech = c->vad && (c->speech_start_h || c->speech_exit_h);
	if (!c->rec_h && !keys && !speech)
		return;
	struct mbuf *pcm = nullptr;
	if (convert_to_pcm(&pcm, mb, codec))
		return;
	pcm->pos = 0;
	if (c->rec_h)
		c->rec_h(c, pcm, false, c->rec_a);
	if (keys) {
		pcm->pos = 0;
		inband_dtmf_probe(
			c->dec,
			reinterpret_cast<const int16_t *>(mbuf_buf(pcm)),
			mbuf_get_left(pcm) / 2);
	}
	if (speech) {
		pcm->pos = 0;
		int r = vad_process(c->vad, pcm);
		if (r == VAD_RESULT_SPEECH_BEGIN && c->speech_start_h) {
			re_printf("speech began \n");
			c->speech_start_h(c);
		} else if (r == VAD_RESULT_SPEECH_END && c->speech_exit_h) {
			re_printf("speech end \n");
			c->speech_exit_h(c);
		}
	}
	mem_deref(pcm);
}

/*
 * The payload type of RFC 4733 events that the far end of c takes: the
 * number its SDP gives telephone-event/8000 (we offer that format on every
 * call), or -1 when it named none.
 */
static int telev_payload_type(const struct call *c)
{
	const struct list *lst =
		c->sdp_media ? sdp_media_format_lst(c->sdp_media, false)
			     : nullptr;
	for (struct le *le = lst ? lst->head : nullptr; le; le = le->next) {
		auto *f = static_cast<const struct sdp_format *>(le->data);
		if (f->name && !str_casecmp(f->name, "telephone-event") &&
		    f->srate == 8000 && f->pt >= 0 && f->pt <= 127)
			return f->pt;
	}
	return -1;
}

/*
 * Relay one received RFC 4733 event packet to the bridged call t, in the
 * payload type t's far end gave events. Each packet goes as it came: the
 * start's marker, the repeated end packets, and the sender's timestamp,
 * which all packets of one key share; like relayed audio it takes t's
 * sequence numbers and source. A far end that negotiated no events gets
 * none; nor does a call that is playing or being released, as for audio.
 */
static void call_send_event(struct call *t, const struct rtp_header *hdr,
			    struct mbuf *mb)
{
	if (call_payload_type(t) < 0 || call_playing(t) || t->destroy)
		return;
	const int tpt = telev_payload_type(t);
	if (tpt < 0)
		return;
	size_t start = mb->pos;
	/* The payload carries no header extension: none is announced. */
	if (!call_rtp_relay(t, false, hdr->m, static_cast<uint8_t>(tpt),
			    hdr->ts, mb))
		metrics_add(METRIC_RTP_RELAYED);
	mb->pos = start;
}

/* Relay one received payload to the bridged call t. */
static void call_send_rtp(struct call *t, const struct rtp_header *hdr,
			  struct mbuf *mb)
{
	int tpt = call_payload_type(t);
	/* A prompt owns the call's outgoing audio; a call being released
	 * takes nothing more. */
	if (tpt < 0 || call_playing(t) || t->destroy)
		return;
	size_t start = mb->pos;
	int codec = hdr->pt;
	if (!convert_codec(mb, hdr->pt, static_cast<uint8_t>(tpt))) {
		codec = tpt;
		if (!call_rtp_relay(t, hdr->ext, hdr->m,
				    static_cast<uint8_t>(tpt), hdr->ts, mb))
			metrics_add(METRIC_RTP_RELAYED);
	}
	mb->pos = start;
	if (t->rec_h) {
		struct mbuf *pcm = nullptr;
		if (!convert_to_pcm(&pcm, mb, codec)) {
			pcm->pos = 0;
			t->rec_h(t, pcm, true, t->rec_a);
			mem_deref(pcm);
		}
	}
}

/*
 * Symmetric RTP (rtp_learn.h): a packet from the learned source passes, a
 * newly learned source becomes the destination of our media, anything else
 * is dropped before it can be heard, recorded, forwarded or searched for
 * digits.
 */
static bool rtp_source_accept(struct call *c, const struct sa *src)
{
	switch (rtp_learn_packet(&c->learn, src, call_clock_ms())) {
	case RTP_LEARN_KNOWN:
		return true;
	case RTP_LEARN_DROP:
		metrics_add(METRIC_RTP_DROPPED);
		if (c->rtp_dropped++ == 0)
			DEBUG_WARNING("%s: dropping RTP from %J, media comes "
				      "from %J\n",
				      c->call_id, src, &c->learn.src);
		return false;
	case RTP_LEARN_NEW:
		break;
	}
	bool moved;
	{
		std::scoped_lock lk(c->media_lock);
		moved = !sa_cmp(src, &c->dst_audio, SA_ALL);
		if (moved)
			c->dst_audio = *src;
	}
	if (moved)
		DEBUG_INFO("updating media remote ip %J \n", src);
	return true;
}

/* Monotonic microseconds: arrival times for the jitter. */
static uint64_t clock_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000 +
	       static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

/* libre's reader, where the batched one could not take the socket: it
 * hands packets on decoded, too late to unprotect, so an SRTP leg's are
 * dropped. */
static void rtp_libre_recv_handler(const struct sa *src,
				   const struct rtp_header *hdr,
				   struct mbuf *mb, void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	if (c->srtp) {
		metrics_add(METRIC_SRTP_DROP_OTHER);
		if (!c->rtp_invalid_told)
			DEBUG_WARNING("%s: dropping SRTP from %J: no reader "
				      "to unprotect it\n",
				      c->call_id, src);
		c->rtp_invalid_told = true;
		return;
	}
	rtp_recv_handler(src, hdr, mb, arg);
}

static void rtp_recv_handler(const struct sa *src,
			     const struct rtp_header *hdr, struct mbuf *mb,
			     void *arg) noexcept
{
	auto *c = static_cast<struct call *>(arg);
	/* Padding that claims more than the payload: no packet of ours. */
	if (rtp_unpad(hdr->pad, mb)) {
		metrics_add(METRIC_RTP_INVALID);
		if (!c->rtp_invalid_told)
			DEBUG_WARNING(
				"%s: dropping RTP from %J: bad padding\n",
				c->call_id, src);
		c->rtp_invalid_told = true;
		return;
	}
	if (!rtp_source_accept(c, src))
		return;
	const struct sdp_format *lf = sdp_media_lformat(c->sdp_media, hdr->pt);
	c->last_rtp_recieved = time(NULL);
	metrics_add(METRIC_RTP_RECEIVED);
	/* Audio and key events share the source's sequence numbers and its
	 * 8000 Hz clock. */
	rtp_rx_update(&c->rx, hdr->ssrc, hdr->seq, hdr->ts,
		      clock_us(), 8000);

	/* Events come in our number for them; a far end that sends in the
	 * number of its own SDP is understood as well. */
	if ((lf && lf->name && !str_casecmp(lf->name, "telephone-event")) ||
	    (!lf && hdr->pt == telev_payload_type(c))) {
		/* The far end signals keys out of band: the same keys heard
		 * in band as well would count twice. */
		c->telev_seen = true;
		const size_t n_ev = mbuf_get_left(mb);
		/* Keys (codes 0-15, what both legs' SDP announce) cross a
		 * bridge before this leg's own listeners hear them, which
		 * may change the call. */
		struct call *t = call_partner(c);
		if (t && t != c && n_ev >= 4 && mbuf_buf(mb)[0] <= 15)
			call_send_event(t, hdr, mb);
		int events[2];
		int n = telev_rx_packet(&c->telev_rx, mbuf_buf(mb), n_ev,
					hdr->ts, events);
		for (int i = 0; i < n; ++i) {
			DEBUG_INFO("handing telev digit %d \n", events[i]);
			if (call_hooks.key)
				call_hooks.key(c, events[i]);
			if (c->dtmf_h)
				c->dtmf_h(c, events[i], c->dtmf_a);
		}
		return;
	}

	size_t start = mb->pos;
	if (call_hooks.audio)
		call_hooks.audio(c, mb, hdr->pt);
	handle_speech(c, mb, hdr->pt);
	mb->pos = start;
	/* Only a bridge that is up relays: a name left by a failed bridge,
	 * or an id that two calls share, reaches no one. */
	struct call *t = call_partner(c);
	if (t && t != c)
		call_send_rtp(t, hdr, mb);
	mb->pos = start;
}

int write_call_record(struct mbuf *mb, const char *file)
{
	FILE *f = wavfile_open(file);
	if (!f) {
		re_printf("couldn't open sound.wav for writing: %d", errno);
		return 1;
	}
	if (mb) {
		/* Copied in blocks: the position may be odd, and a sample
		 * needs its alignment. */
		int16_t block[512];
		const uint8_t *p = mbuf_buf(mb);
		size_t n = mbuf_get_left(mb) / 2;
		while (n) {
			size_t k =
				std::min(n, sizeof(block) / sizeof(block[0]));
			std::memcpy(block, p, k * 2);
			wavfile_write(f, block, static_cast<int>(k));
			p += k * 2;
			n -= k;
		}
	}
	wavfile_close(f);
	return 0;
}
