/* Symmetric RTP learning (rtp_learn.h states the rule). */
#include "call/rtp_learn.h"

void rtp_learn_init(struct rtp_learn *l)
{
	if (!l)
		return;
	*l = {};
	l->learning = true;
	sa_init(&l->src, AF_UNSPEC);
	sa_init(&l->sdp, AF_UNSPEC);
}

bool rtp_learn_sdp(struct rtp_learn *l, const struct sa *addr)
{
	if (!l || !addr || !sa_isset(addr, SA_ALL))
		return false;
	if (l->sdp_set && sa_cmp(addr, &l->sdp, SA_ALL))
		return false;
	l->sdp = *addr;
	l->sdp_set = true;
	l->learning = true;
	return true;
}

enum rtp_learn_verdict rtp_learn_packet(struct rtp_learn *l,
					const struct sa *src, uint64_t now_ms)
{
	if (!l || !src)
		return RTP_LEARN_DROP;
	if (!l->learning && l->latched && sa_cmp(src, &l->src, SA_ALL)) {
		l->src_ms = now_ms;
		return RTP_LEARN_KNOWN;
	}
	const bool party = l->sdp_set && sa_cmp(src, &l->sdp, SA_ALL);
	const bool silent =
		l->latched && now_ms - l->src_ms >= RTP_LEARN_SILENCE_MS;
	if (!l->learning && !(party && silent))
		return RTP_LEARN_DROP;
	l->learning = false;
	l->latched = true;
	l->src = *src;
	l->src_ms = now_ms;
	return RTP_LEARN_NEW;
}
