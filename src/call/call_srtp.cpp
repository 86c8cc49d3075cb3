/*
 * A leg's SRTP on libre's srtp (see call_srtp.h). libre keeps the session
 * keys it derives and the state of each stream (its roll-over counter,
 * its replay window of 64 packets); this module adds what a switch needs
 * around it: the keys' lifetimes, the E flag RTCP was agreed with, the
 * tag length of SRTCP and the counts of what it refuses. It also keeps
 * a refused packet from changing libre's streams (see libre_private.h).
 */
#include <re.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include "cxx/ref.h"
#include "sip/libre_check.h"
#include "sip/libre_private.h"
#include "sip/sdp_crypto.h"
#include "call/call_srtp.h"

namespace
{

/* The most packets one master key may protect (RFC 3711, 9.2). */
constexpr uint64_t srtp_life_max = 1ull << 48;
constexpr uint64_t srtcp_life_max = 1ull << 31;

/* SRTCP's index and E flag, and the tags of the two lengths. */
enum { SRTCP_EIX = 4, TAG_80 = 10, TAG_32 = 4 };

} // namespace

struct call_srtp {
	std::mutex tx_lock;		/* guards tx_* */
	std::mutex rx_lock;		/* guards rx_* */
	struct srtp *tx_rtp = nullptr;	/* owned */
	struct srtp *tx_rtcp = nullptr; /* owned; 80-bit tags */
	struct srtp *rx_rtp = nullptr;	/* owned */
	struct srtp *rx_rtcp = nullptr; /* owned; 80-bit tags */
	/*
	 * owned; for the 32-bit suite only: SRTCP with 32-bit tags. RFC 3711
	 * (7.5) keeps 80-bit tags for RTCP, as most peers do, while libre
	 * 1.1's peers tag SRTCP as short as their RTP. The switch takes
	 * either and answers with the length the far end sends.
	 */
	struct srtp *rx_rtcp_short = nullptr;
	/* SRTCP's tag length learned from the far end, 0 not yet; read by
	 * the sender too */
	std::atomic<unsigned> rx_rtcp_tag = 0;
	bool unencrypted_srtcp = false;
	bool repair = false; /* the rx_* sessions read as libre_private.h's */
	uint64_t tx_rtp_left = 0, tx_rtcp_left = 0; /* packets keys allow */
	uint64_t rx_rtp_left = 0, rx_rtcp_left = 0;
	std::atomic<uint64_t> drops[CALL_SRTP_DROPS] = {};
};

static void call_srtp_destructor(void *arg) noexcept
{
	auto *s = static_cast<struct call_srtp *>(arg);
	mem_deref(s->tx_rtp);
	mem_deref(s->tx_rtcp);
	mem_deref(s->rx_rtp);
	mem_deref(s->rx_rtcp);
	mem_deref(s->rx_rtcp_short);
	s->~call_srtp();
}

static enum srtp_suite libre_suite(enum sdp_crypto_suite suite)
{
	return suite == SDP_CRYPTO_AES_CM_128_HMAC_SHA1_32
		       ? SRTP_AES_CM_128_HMAC_SHA1_32
		       : SRTP_AES_CM_128_HMAC_SHA1_80;
}

static uint64_t life(const struct sdp_crypto_key *k, uint64_t most)
{
	return k->lifetime && k->lifetime < most ? k->lifetime : most;
}

static struct srtp_stream_rec *stream_find(struct srtp *ctx, uint32_t ssrc)
{
	auto *r = reinterpret_cast<struct srtp_rec *>(ctx);
	for (struct le *le = r->streaml.head; le; le = le->next) {
		auto *st = static_cast<struct srtp_stream_rec *>(le->data);
		if (st->ssrc == ssrc)
			return st;
	}
	return nullptr;
}

/*
 * Whether the session ctx reads as libre_private.h's record: a probe of a
 * made-up source, protected with it and never sent, must show as its one
 * stream, as libre's code leaves it, with the tag length tag; the probe's
 * stream is then taken away again.
 */
static bool srtp_rec_probe(struct srtp *ctx, bool rtcp, size_t tag)
{
	auto *r = reinterpret_cast<struct srtp_rec *>(ctx);
	const struct srtp_comp_rec *comp = rtcp ? &r->rtcp : &r->rtp;
	if (r->streaml.head || comp->tag_len != tag || !comp->hmac)
		return false;
	static const uint8_t rtp[] = {0x80, 0,	  0x12, 0x34, 0, 0, 0, 0,
				      0xa5, 0x5a, 0xc3, 0x3c, 0, 0, 0, 0};
	static const uint8_t rr[] = {0x80, 201,	 0, 1, 0xa5, 0x5a,
				     0xc3, 0x3c, 0, 0, 0,    0};
	cxx::ref<struct mbuf> mb{mbuf_alloc(64)};
	if (!mb.get() || mbuf_write_mem(mb.get(), rtcp ? rr : rtp,
					rtcp ? sizeof(rr) : sizeof(rtp)))
		return false;
	mb.get()->pos = 0;
	int err = rtcp ? srtcp_encrypt(ctx, mb.get())
		       : srtp_encrypt(ctx, mb.get());
	struct le *le = r->streaml.head;
	if (err || !le || le != r->streaml.tail || le->data != le)
		return false;
	auto *st = static_cast<struct srtp_stream_rec *>(le->data);
	bool ok = st->ssrc == 0xa55ac33c &&
		  (rtcp ? st->rtcp_index == 1 && !st->s_l_set
			: st->s_l_set && st->s_l == 0x1234 && st->roc == 0);
	if (ok)
		mem_deref(st); /* unlinks itself */
	return ok && !r->streaml.head;
}

/* What a received packet may change of its source's stream in ctx. */
struct stream_snap {
	bool known = false; /* the source's packet carries one */
	uint32_t ssrc = 0;
	struct srtp_stream_rec *st = nullptr;
	uint32_t roc = 0;
	uint16_t s_l = 0;
	bool s_l_set = false;
};

static struct stream_snap stream_take(struct call_srtp *s, struct srtp *ctx,
				      const struct mbuf *mb, size_t at)
{
	struct stream_snap sn;
	if (!s->repair || mb->end - mb->pos < at + 4)
		return sn;
	const uint8_t *p = mb->buf + mb->pos + at;
	sn.known = true;
	sn.ssrc = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
		  uint32_t(p[2]) << 8 | p[3];
	sn.st = stream_find(ctx, sn.ssrc);
	if (sn.st) {
		sn.roc = sn.st->roc;
		sn.s_l = sn.st->s_l;
		sn.s_l_set = sn.st->s_l_set;
	}
	return sn;
}

/* Undo what a refused packet changed: the stream it made, or the roll-over
 * counter and highest sequence number it moved before its tag failed. */
static void stream_put_back(struct srtp *ctx, const struct stream_snap &sn)
{
	if (!sn.known)
		return;
	struct srtp_stream_rec *st = stream_find(ctx, sn.ssrc);
	if (!st)
		return;
	if (!sn.st) {
		mem_deref(st);
		return;
	}
	st->roc = sn.roc;
	st->s_l = sn.s_l;
	st->s_l_set = sn.s_l_set;
}

int call_srtp_alloc(struct call_srtp **sp, const struct sdp_crypto *local,
		    const struct sdp_crypto *remote)
{
	if (!sp || !local || !remote || local->suite != remote->suite)
		return EINVAL;
	/* sdp_crypto_usable's verdict, without its reason's side effect. */
	struct sdp_crypto lc = *local, rc = *remote;
	int err = sdp_crypto_usable(&lc);
	if (!err)
		err = sdp_crypto_usable(&rc);
	sdp_crypto_clear(&lc);
	sdp_crypto_clear(&rc);
	if (err)
		return err;

	void *mem = mem_zalloc(sizeof(struct call_srtp), call_srtp_destructor);
	if (!mem)
		return ENOMEM;
	auto *s = new (mem) call_srtp{};
	const enum srtp_suite rtp = libre_suite(local->suite);
	/* Both sides declare UNENCRYPTED_SRTCP (RFC 4568, 6.3.2). */
	s->unencrypted_srtcp = (local->params & remote->params &
				SDP_CRYPTO_UNENCRYPTED_SRTCP);
	const int flags = s->unencrypted_srtcp ? SRTP_UNENCRYPTED_SRTCP : 0;
	const uint8_t *lk = local->keys[0].key_salt;
	const uint8_t *rk = remote->keys[0].key_salt;
	const size_t n = SDP_CRYPTO_KEY_SALT;
	err = srtp_alloc(&s->tx_rtp, rtp, lk, n, flags);
	if (!err)
		err = srtp_alloc(&s->tx_rtcp, SRTP_AES_CM_128_HMAC_SHA1_80, lk,
				 n, flags);
	if (!err)
		err = srtp_alloc(&s->rx_rtp, rtp, rk, n, flags);
	if (!err)
		err = srtp_alloc(&s->rx_rtcp, SRTP_AES_CM_128_HMAC_SHA1_80, rk,
				 n, flags);
	if (!err && rtp == SRTP_AES_CM_128_HMAC_SHA1_32)
		err = srtp_alloc(&s->rx_rtcp_short, rtp, rk, n, flags);
	else
		s->rx_rtcp_tag = TAG_80;
	if (err) {
		mem_deref(s);
		return err;
	}
	s->repair =
		libre_verified() &&
		srtp_rec_probe(s->rx_rtp, false,
			       rtp == SRTP_AES_CM_128_HMAC_SHA1_32 ? TAG_32
								   : TAG_80) &&
		srtp_rec_probe(s->rx_rtcp, true, TAG_80) &&
		(!s->rx_rtcp_short ||
		 srtp_rec_probe(s->rx_rtcp_short, true, TAG_32));
	s->tx_rtp_left = life(&local->keys[0], srtp_life_max);
	s->tx_rtcp_left = life(&local->keys[0], srtcp_life_max);
	s->rx_rtp_left = life(&remote->keys[0], srtp_life_max);
	s->rx_rtcp_left = life(&remote->keys[0], srtcp_life_max);
	*sp = s;
	return 0;
}

static int dropped(struct call_srtp *s, int err)
{
	enum call_srtp_drop cause = err == EAUTH      ? CALL_SRTP_DROP_AUTH
				    : err == EALREADY ? CALL_SRTP_DROP_REPLAY
						      : CALL_SRTP_DROP_OTHER;
	s->drops[cause].fetch_add(1, std::memory_order_relaxed);
	return err;
}

int call_srtp_protect(struct call_srtp *s, struct mbuf *mb)
{
	if (!s || !mb)
		return EINVAL;
	std::scoped_lock lock(s->tx_lock);
	if (!s->tx_rtp_left)
		return EKEYEXPIRED;
	int err = srtp_encrypt(s->tx_rtp, mb);
	if (!err)
		--s->tx_rtp_left;
	return err;
}

int call_srtp_unprotect(struct call_srtp *s, struct mbuf *mb)
{
	if (!s || !mb)
		return EINVAL;
	std::scoped_lock lock(s->rx_lock);
	if (!s->rx_rtp_left)
		return dropped(s, EKEYEXPIRED);
	const struct stream_snap sn = stream_take(s, s->rx_rtp, mb, 8);
	int err = srtp_decrypt(s->rx_rtp, mb);
	if (err) {
		stream_put_back(s->rx_rtp, sn);
		return dropped(s, err);
	}
	--s->rx_rtp_left;
	return 0;
}

int call_srtcp_protect(struct call_srtp *s, struct mbuf *mb)
{
	if (!s || !mb)
		return EINVAL;
	std::scoped_lock lock(s->tx_lock);
	if (!s->tx_rtcp_left)
		return EKEYEXPIRED;
	int err = srtcp_encrypt(s->tx_rtcp, mb);
	if (err)
		return err;
	--s->tx_rtcp_left;
	/* A 32-bit tag is the 80-bit one cut short: both come of the same
	 * HMAC-SHA1 with the same key (RFC 3711, 4.2). */
	unsigned tag = s->rx_rtcp_tag.load(std::memory_order_relaxed);
	if (tag == TAG_32)
		mb->end -= TAG_80 - TAG_32;
	return 0;
}

/* srtcp_decrypt with a context whose tags are tag bytes long; mb's
 * position and end are put back for another try. */
static int srtcp_try(struct call_srtp *s, struct srtp *ctx, unsigned tag,
		     struct mbuf *mb)
{
	const size_t pos = mb->pos, end = mb->end;
	if (end - pos < 8 + SRTCP_EIX + tag)
		return EBADMSG;
	const bool encrypted = mb->buf[end - tag - SRTCP_EIX] & 0x80;
	const struct stream_snap sn = stream_take(s, ctx, mb, 4);
	int err = srtcp_decrypt(ctx, mb);
	if (err) {
		stream_put_back(ctx, sn);
		mb->pos = pos;
		mb->end = end;
		return err;
	}
	/* Authentic, yet sent in the clear although the offer and answer
	 * agreed to encrypt it (the E flag is authenticated). */
	if (!encrypted && !s->unencrypted_srtcp)
		return EPROTO;
	return 0;
}

int call_srtcp_unprotect(struct call_srtp *s, struct mbuf *mb)
{
	if (!s || !mb)
		return EINVAL;
	std::scoped_lock lock(s->rx_lock);
	if (!s->rx_rtcp_left)
		return dropped(s, EKEYEXPIRED);
	unsigned tag = s->rx_rtcp_tag.load(std::memory_order_relaxed);
	int err = EAUTH;
	if (tag != TAG_32)
		err = srtcp_try(s, s->rx_rtcp, TAG_80, mb);
	/* A packet too short for an 80-bit tag may carry a 32-bit one. */
	if ((err == EAUTH || err == EBADMSG) && tag != TAG_80 &&
	    s->rx_rtcp_short) {
		err = srtcp_try(s, s->rx_rtcp_short, TAG_32, mb);
		if (!err)
			tag = TAG_32;
	} else if (!err) {
		tag = TAG_80;
	}
	if (err)
		return dropped(s, err);
	/* Once one length has proved itself, only it is accepted. */
	s->rx_rtcp_tag.store(tag, std::memory_order_relaxed);
	--s->rx_rtcp_left;
	return 0;
}

uint64_t call_srtp_dropped(const struct call_srtp *s,
			   enum call_srtp_drop cause)
{
	if (!s || cause < 0 || cause >= CALL_SRTP_DROPS)
		return 0;
	return s->drops[cause].load(std::memory_order_relaxed);
}
