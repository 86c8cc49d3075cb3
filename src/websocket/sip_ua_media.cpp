/*
 * WebSocket user agent media: the call's SDP, RTP from the far end to the
 * media client as base64 PCM frames, and µ-law from the media client
 * through the stream file to the far end, paced by the pump thread.
 * Everything here runs on the control API thread except stream_thread.
 */
#define DEBUG_MODULE "sip_ua"
#define DEBUG_LEVEL 6
#include <re.h>
#include <re_dbg.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sip/call_parse.h"
#include "audio/codec.h"
#include "cxx/json.h"
#include "cxx/log_esc.h"
#include "cxx/thread.h"
#include "websocket/sip_ua_internal.h"
#include "websocket/websock.h"

enum {
	RTP_PORT_MIN = 8000, /* the agent's own range, apart from calls' */
	RTP_PORT_MAX = 9000,
	FRAME = 160, /* 20 ms of µ-law at 8000 Hz */
	RTP_HDR = 12,
	PT_PCMU = 0,
	PT_PCMA = 8,
	PT_TELEV = 101,
	/* Sent audio is cut from the front of the stream file once this
	 * much has gone out (about 1 s), so a long call keeps the file
	 * small; what is still to be sent is kept whole and moved up. */
	TRIM_AT = 8 * 1024,
	/* Audio waiting to be sent; more from a client that outruns the
	 * clock is dropped (about 2 min 11 s). */
	BACKLOG_MAX = 1024 * 1024,
	FRAME_B64_MAX = 8 * 1024 * 1024, /* media frame payload, chars */
};

static constexpr auto PACE = std::chrono::milliseconds(20);
/* The pump runs late beyond this (a stalled host): it starts a fresh
 * clock instead of sending the missed packets in a burst. */
static constexpr auto LATE_MAX = std::chrono::milliseconds(200);

/* ---- where the agent listens ------------------------------------------- */

static struct sa ua_laddr; /* written before the control thread starts */

const struct sa *sip_ua_laddr(void)
{
	return &ua_laddr;
}

/*
 * ua_address, or the address of the switch's UDP SIP listener; with the
 * any-address there (the switch's SIP is on every address), the host's
 * default IPv4 address.
 */
void sip_ua_address_configure(const struct odict *conf)
{
	const char *val = cxx::odict_str(conf, "ua_address");
	if (val && !sa_set_str(&ua_laddr, val, 0) && !sa_is_any(&ua_laddr))
		return;
	if (val)
		DEBUG_WARNING(
			"SIPUA:ua_address %H is no IP address, ignored\n",
			cxx::log_esc, val);
	const char *sip = cxx::odict_str(conf, "udp_listen");
	struct sa cfg;
	if (sip && !sa_decode(&cfg, sip, std::strlen(sip)) &&
	    !sa_is_any(&cfg)) {
		ua_laddr = cfg;
	} else if (net_default_source_addr_get(AF_INET, &ua_laddr)) {
		sa_set_str(&ua_laddr, "127.0.0.1", 0);
	}
	sa_set_port(&ua_laddr, 0);
}

/* ---- SDP --------------------------------------------------------------- */

static void rtp_recv_handler(const struct sa *src,
			     const struct rtp_header *hdr, struct mbuf *mb,
			     void *arg) noexcept;

int sip_ua_desc_handler(struct mbuf **descp, const struct sa *src,
			const struct sa *dst, void *arg) noexcept
{
	(void)src;
	(void)dst;
	auto *ch = static_cast<struct ua_channel *>(arg);
	struct ua_call *call = &ch->call;
	if (call->rs)
		return sdp_encode(descp, call->sdp, true);

	/* Where the operator put the agent, not every address. */
	int err = rtp_listen(&call->rs, IPPROTO_UDP, sip_ua_laddr(),
			     RTP_PORT_MIN, RTP_PORT_MAX, false,
			     rtp_recv_handler, nullptr, ch);
	if (err)
		return err;
	/* Any datagram is read whole (libre's default would cut it). */
	udp_rxsz_set(static_cast<struct udp_sock *>(rtp_sock(call->rs)),
		     RTP_DATAGRAM_MAX);
	rtp_learn_init(&call->learn);
	call->learn_dropped = 0;
	call->rtp_invalid_told = false;
	err = sdp_session_alloc(&call->sdp, rtp_local(call->rs));
	if (!err)
		err = sdp_media_add(&call->sdp_media, call->sdp, "audio",
				    sa_port(rtp_local(call->rs)),
				    sdp_proto_rtpavp);
	if (!err)
		err = sdp_format_add(nullptr, call->sdp_media, false, "0",
				     "PCMU", 8000, 1, nullptr, nullptr,
				     nullptr, false, nullptr);
	if (!err)
		err = sdp_format_add(nullptr, call->sdp_media, false, "101",
				     "telephone-event", 8000, 1, nullptr,
				     nullptr, nullptr, false, nullptr);
	if (!err)
		err = sdp_encode(descp, call->sdp, true);
	return err;
}

static void update_media(struct ua_channel *ch)
{
	struct ua_call *call = &ch->call;
	const struct sa *raddr = sdp_media_raddr(call->sdp_media);
	{
		std::scoped_lock lk(call->dst_lock);
		call->dst_audio = *raddr;
	}
	(void)rtp_learn_sdp(&call->learn, raddr);
	const struct sdp_format *fmt =
		sdp_media_rformat(call->sdp_media, nullptr);
	if (!fmt) {
		call->destroy = true;
		DEBUG_WARNING("SIPUA:no common media format found\n");
		return;
	}
	DEBUG_INFO("SIPUA:SDP media format: %s/%u/%u (payload type: %u)\n",
		   fmt->name, fmt->srate, fmt->ch, fmt->pt);
}

int sip_ua_offer_handler(struct mbuf **descp, const struct sip_msg *msg,
			 void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	struct ua_call *call = &ch->call;
	if (!call->sdp)
		return EINVAL;
	bool got_offer = mbuf_get_left(msg->mb) > 0;
	if (got_offer) {
		int err = sdp_decode(call->sdp, msg->mb, true);
		if (err) {
			DEBUG_WARNING("SIPUA:unable to decode SDP offer: "
				      "%m\n",
				      err);
			return err;
		}
		update_media(ch);
	}
	return sdp_encode(descp, call->sdp, !got_offer);
}

int sip_ua_answer_handler(const struct sip_msg *msg, void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	struct ua_call *call = &ch->call;
	if (!call->sdp)
		return EINVAL;
	int err = sdp_decode(call->sdp, msg->mb, false);
	if (err) {
		re_fprintf(stderr, "unable to decode SDP answer: %m\n", err);
		return err;
	}
	update_media(ch);
	return 0;
}

void sip_ua_media_offer(struct ua_channel *ch, const struct sip_msg *msg)
{
	struct ua_call *call = &ch->call;
	if (!call->sdp || !msg || !mbuf_get_left(msg->mb))
		return;
	/* Only its address is taken: the answer has been written. */
	const size_t pos = msg->mb->pos;
	int err = sdp_decode(call->sdp, msg->mb, true);
	msg->mb->pos = pos;
	const struct sa *raddr = sdp_media_raddr(call->sdp_media);
	if (err || !raddr || !rtp_addr_usable(raddr))
		return;
	{
		std::scoped_lock lk(call->dst_lock);
		call->dst_audio = *raddr;
	}
	(void)rtp_learn_sdp(&call->learn, raddr);
}

/* ---- far end to media client ------------------------------------------ */

/* Monotonic milliseconds, the clock of the learning rule. */
static uint64_t ua_clock_ms(void)
{
	return static_cast<uint64_t>(
		std::chrono::duration_cast<std::chrono::milliseconds>(
			std::chrono::steady_clock::now().time_since_epoch())
			.count());
}

static void rtp_recv_handler(const struct sa *src,
			     const struct rtp_header *hdr, struct mbuf *mb,
			     void *arg) noexcept
{
	auto *ch = static_cast<struct ua_channel *>(arg);
	struct ua_call *call = &ch->call;
	if (rtp_unpad(hdr->pad, mb)) {
		if (!call->rtp_invalid_told)
			DEBUG_WARNING("SIPUA:dropping RTP from %J: bad "
				      "padding\n",
				      src);
		call->rtp_invalid_told = true;
		return;
	}
	/* Symmetric RTP as in the call engine (rtp_learn.h): the pump sends
	 * to where the far end sends from, and a stranger is not heard. */
	switch (rtp_learn_packet(&call->learn, src, ua_clock_ms())) {
	case RTP_LEARN_KNOWN:
		break;
	case RTP_LEARN_DROP:
		if (call->learn_dropped++ == 0)
			DEBUG_WARNING(
				"SIPUA:dropping RTP from %J, media comes "
				"from %J\n",
				src, &call->learn.src);
		return;
	case RTP_LEARN_NEW: {
		std::scoped_lock lk(call->dst_lock);
		if (!sa_cmp(src, &call->dst_audio, SA_ALL)) {
			call->dst_audio = *src;
			DEBUG_INFO("SIPUA:updating media remote ip %J \n",
				   src);
		}
		break;
	}
	}
	if (hdr->pt != PT_PCMU && hdr->pt != PT_PCMA)
		return; /* telephone-event and anything else */
	if (call->call_id.empty() || !mbuf_get_left(mb))
		return;

	struct mbuf *pcm = nullptr;
	if (convert_to_pcm(&pcm, mb, hdr->pt) || !pcm)
		return;
	size_t n = pcm->end;
	size_t olen = 4 * ((n + 2) / 3) + 1;
	char *b64 = static_cast<char *>(mem_alloc(olen, nullptr));
	if (b64 && !base64_encode(pcm->buf, n, b64, &olen)) {
		b64[olen] = '\0';
		/* Lost when the media client is not connected. */
		websock_send_msg(call->call_id.c_str(),
				 "{\"event\":\"media\",\"payload\":\"%s\"}",
				 b64);
	}
	mem_deref(b64);
	mem_deref(pcm);
}

/* ---- media client to far end ------------------------------------------ */

/* Strict RFC 4648 base64 with padding: libre's decoder reads anything. */
static int b64_check(const char *s, size_t n)
{
	if (n % 4)
		return EBADMSG;
	for (size_t i = 0; i < n; ++i) {
		auto c = static_cast<unsigned char>(s[i]);
		if (isalnum(c) || c == '+' || c == '/')
			continue;
		if (c == '=' && i >= n - 2 && (i == n - 1 || s[n - 1] == '='))
			continue;
		return EBADMSG;
	}
	return 0;
}

/* Drop what the pump has sent from the front of the file (lock held). */
static int stream_trim(struct ua_call *call)
{
	size_t left = call->bytes_end - call->bytes_read;
	std::vector<uint8_t> tail(left);
	if (left && (pread(call->sf, tail.data(), left,
			   static_cast<off_t>(call->bytes_read)) !=
			     static_cast<ssize_t>(left) ||
		     pwrite(call->sf, tail.data(), left, 0) !=
			     static_cast<ssize_t>(left)))
		return errno ? errno : EIO;
	if (ftruncate(call->sf, static_cast<off_t>(left)))
		return errno;
	call->bytes_read = 0;
	call->bytes_end = left;
	return 0;
}

static struct ua_call *call_for_media(const char *client_id)
{
	for (struct le *le = sip_ua_channels()->head; le; le = le->next) {
		auto *ch = static_cast<struct ua_channel *>(le->data);
		if (ch->call.sess && ch->call.call_id == client_id)
			return &ch->call;
	}
	return nullptr;
}

int sip_ua_process_rtp(const char *client_id, const struct odict *msg)
{
	struct ua_call *call = client_id ? call_for_media(client_id) : nullptr;
	if (!call || !msg)
		return -1;
	if (!call->established || !call->thr_start.load() ||
	    call->destroy.load())
		return -1;
	if (call->sf < 0) {
		DEBUG_WARNING("SIPUA:sip ua process rtp no stream file for "
			      "call id %s \n",
			      client_id);
		return -1;
	}
	const char *payload = cxx::odict_str(msg, "payload");
	if (!payload) {
		DEBUG_WARNING("SIPUA:sip ua process rtp no payload for call "
			      "id %s \n",
			      client_id);
		return -1;
	}
	size_t ilen = std::strlen(payload);
	int err = ilen > FRAME_B64_MAX ? EOVERFLOW : b64_check(payload, ilen);
	std::vector<uint8_t> data;
	size_t olen = 3 * (ilen / 4);
	if (!err) {
		try {
			data.resize(olen + 1);
		} catch (const std::bad_alloc &) {
			err = ENOMEM;
		}
	}
	if (!err)
		err = base64_decode(payload, ilen, data.data(), &olen);
	if (err) {
		DEBUG_WARNING(
			"SIPUA:sip ua process rtp base64 decode error %d "
			"for call id %s \n",
			err, client_id);
		return err;
	}
	olen &= ~size_t{1}; /* whole 2-byte units */
	if (!olen)
		return 0;

	std::scoped_lock lk(call->l);
	if (call->bytes_read >= TRIM_AT && (err = stream_trim(call))) {
		DEBUG_WARNING("SIPUA:stream file trim error %m for call id %s "
			      "\n",
			      err, client_id);
		return err;
	}
	if (call->bytes_end - call->bytes_read + olen > BACKLOG_MAX) {
		if (!call->backlog_full)
			DEBUG_WARNING("SIPUA:media client %s sends faster "
				      "than the call plays, dropping audio\n",
				      client_id);
		call->backlog_full = true;
		return ENOSPC;
	}
	call->backlog_full = false;
	ssize_t w = pwrite(call->sf, data.data(), olen,
			   static_cast<off_t>(call->bytes_end));
	if (w != static_cast<ssize_t>(olen)) {
		err = w < 0 ? errno : EIO;
		DEBUG_WARNING(
			"SIPUA:stream file write error %m for call id %s "
			"\n",
			err, client_id);
		/* Keep the length whole frames of what did land. */
		if (w > 0)
			call->bytes_end += static_cast<size_t>(w);
		return err;
	}
	call->bytes_end += olen;
	return 0;
}

/* ---- the pump ---------------------------------------------------------- */

/* Media pump thread: one µ-law frame from the stream file to the far end
 * on every tick of an absolute 20 ms clock, while whole frames are there.
 * Touches only sf, l, bytes_read, bytes_end, dst_audio, rs and destroy. */
static int stream_thread(struct ua_call *call)
{
	re_printf("stream thread started for call id %s \n",
		  call->call_id.c_str());
	struct mbuf *mb = mbuf_alloc(RTP_HDR + FRAME);
	uint32_t ts = rand_u32();
	auto next = std::chrono::steady_clock::now();

	while (mb && !call->destroy.load()) {
		uint8_t frame[FRAME];
		ssize_t n = 0;
		{
			std::scoped_lock lk(call->l);
			if (call->bytes_end - call->bytes_read >= FRAME)
				n = pread(
					call->sf, frame, FRAME,
					static_cast<off_t>(call->bytes_read));
			if (n == FRAME)
				call->bytes_read += FRAME;
		}
		if (n == FRAME) {
			struct sa dst;
			{
				std::scoped_lock lk(call->dst_lock);
				dst = call->dst_audio;
			}
			mb->pos = RTP_HDR;
			mb->end = RTP_HDR;
			(void)mbuf_write_mem(mb, frame, FRAME);
			mb->pos = RTP_HDR;
			if (sa_isset(&dst, SA_ALL))
				(void)rtp_send(call->rs, &dst, false, false,
					       PT_PCMU, ts, mb);
			ts += FRAME;
		}
		next += PACE;
		auto now = std::chrono::steady_clock::now();
		if (now - next > LATE_MAX)
			next = now;
		std::this_thread::sleep_until(next);
	}
	mem_deref(mb);
	call->thr_start = false;
	re_printf("stream thread ended for call id %s \n",
		  call->call_id.c_str());
	return 0;
}

void sip_ua_media_start(struct ua_channel *ch)
{
	struct ua_call *call = &ch->call;
	if (call->thr_start.load() || call->thr.joinable() ||
	    call->call_id.empty())
		return;
	try {
		call->streamFile = "media/" + call->call_id + ".stream";
	} catch (const std::bad_alloc &) {
		return;
	}
	call->sf = open(call->streamFile.c_str(),
			O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	int res = call->sf < 0 ? errno : 0;
	re_printf("stream file opened %d %s \n", res,
		  call->streamFile.c_str());
	if (call->sf < 0) {
		call->streamFile.clear();
		return;
	}
	call->bytes_read = 0;
	call->bytes_end = 0;
	call->backlog_full = false;
	call->thr_start = true;
	if (!cxx::start_thread(call->thr, [call] { stream_thread(call); })) {
		call->thr_start = false;
		DEBUG_WARNING("SIPUA:media pump not started for call id %s\n",
			      call->call_id.c_str());
	}
}

void sip_ua_media_stop(struct ua_call *call)
{
	if (call->thr.joinable()) {
		bool was = call->destroy.exchange(true);
		call->thr.join();
		call->destroy = was;
	}
	call->thr_start = false;
	if (call->sf >= 0) {
		close(call->sf);
		call->sf = -1;
	}
	if (!call->streamFile.empty()) {
		(void)unlink(call->streamFile.c_str());
		call->streamFile.clear();
	}
	call->bytes_read = 0;
	call->bytes_end = 0;
	call->rs = static_cast<struct rtp_sock *>(mem_deref(call->rs));
	call->sdp_media = nullptr;
	call->sdp = static_cast<struct sdp_session *>(mem_deref(call->sdp));
	rtp_learn_init(&call->learn);
	call->learn_dropped = 0;
	std::scoped_lock lk(call->dst_lock);
	sa_init(&call->dst_audio, AF_UNSPEC);
}
