/*
 * The first and last listeners of the SIP stack (see call_sip.h). The
 * stack's transaction layer comes before both, so retransmissions of a
 * request that already has a server transaction never get here.
 */
#include <re.h>
#include <sys/socket.h>
#include <cerrno>
#include <string>
#include <vector>
#include "call.h"
#include "call_sip.h"
#include "cxx/log_esc.h"
#include "cxx/log_limit.h"

#define DEBUG_MODULE "sip"
#define DEBUG_LEVEL 6
#include <re_dbg.h>

enum {
	/* How often held-back counts are looked at: a count is told within
	 * a second of the end of its window (10 s, see cxx::log_limit). */
	FLUSH_MS = 1000,
};

static constexpr int SIP_UDP_RCVBUF = 4 << 20;

static struct sip *stack; /* no ref */
static struct sip_lsnr *first_req;
static struct sip_lsnr *last_req;
static struct sip_lsnr *last_resp;
static struct tmr flush_tmr;
static thread_local const struct sip_msg *bad_clen;

/* One kind of repeated line each. */
static cxx::log_limit lim_bad;	 /* refused before any listener */
static cxx::log_limit lim_req;	 /* requests nobody serves */
static cxx::log_limit lim_resp; /* responses of no transaction */

void sip_msg_mark_bad_clen(const struct sip_msg *msg)
{
	bad_clen = msg;
}

static bool is_method(const struct sip_msg *msg, const char *m)
{
	return !pl_strcmp(&msg->met, m);
}

/* Log the line unless too many of its kind came lately. */
#define LIMITED_WARNING(lim, fmt, ...)                                        \
	do {                                                                  \
		unsigned held_;                                               \
		if ((lim).pass(call_clock_ms(), &held_)) {                    \
			if (held_)                                            \
				DEBUG_WARNING("(%u lines like the next one "  \
					      "were not logged)\n",           \
					      held_);                         \
			DEBUG_WARNING(fmt, __VA_ARGS__);                      \
		}                                                             \
	} while (0)

/* End a stream connection whose framing can no longer be trusted: what
 * follows on it could be read as requests of their own. */
static void conn_shutdown(const struct sip_msg *msg)
{
	struct tcp_conn *tc = sip_msg_tcpconn(msg);
	int fd = tc ? tcp_conn_fd(tc) : -1;
	if (fd >= 0)
		(void)shutdown(fd, SHUT_RDWR);
}

static bool require_handler(const struct sip_hdr *hdr, const struct sip_msg *msg,
			    void *arg)
{
	(void)msg;
	auto *tags = static_cast<std::string *>(arg);
	try {
		if (!tags->empty())
			*tags += ", ";
		tags->append(hdr->val.p, hdr->val.l);
	} catch (...) {
	}
	return false;
}

/*
 * A burst of requests (every phone registering again after an outage, a
 * trunk's flood of calls) has to wait in the kernel, not be dropped and
 * come back as retransmissions: each UDP socket of the stack gets a
 * receive buffer of SIP_UDP_RCVBUF bytes (the kernel caps it at
 * net.core.rmem_max) the first time a request arrives on it.
 */
static void widen_receive_buffer(const struct sip_msg *msg)
{
	static std::vector<const void *> done; /* main thread only */
	if (msg->tp != SIP_TRANSP_UDP || !msg->sock)
		return;
	for (const void *s : done)
		if (s == msg->sock)
			return;
	try {
		done.push_back(msg->sock);
	} catch (const std::bad_alloc &) {
		return;
	}
	int fd = udp_sock_fd(static_cast<const struct udp_sock *>(msg->sock),
			     AF_UNSPEC);
	int size = SIP_UDP_RCVBUF;
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size,
				 sizeof(size)))
		DEBUG_WARNING("sip: cannot widen the receive buffer (%m)\n",
			      errno);
}

static bool checks_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)arg;
	widen_receive_buffer(msg);
	if (bad_clen == msg) {
		bad_clen = nullptr;
		LIMITED_WARNING(lim_bad, "bad Content-Length from %J %s\n",
				&msg->src, sip_transp_name(msg->tp));
		if (pl_isset(&msg->via.sentby))
			(void)sip_reply(stack, msg, 400, "Bad Content-Length");
		conn_shutdown(msg);
		return true;
	}
	if (!pl_isset(&msg->via.sentby)) {
		/* Nowhere to send an answer to. */
		LIMITED_WARNING(lim_bad, "request without Via from %J\n",
				&msg->src);
		return true;
	}
	if (is_method(msg, "ACK"))
		return false;
	if (!pl_isset(&msg->callid) || !pl_isset(&msg->from.val) ||
	    !pl_isset(&msg->to.val) || !pl_isset(&msg->cseq.met) ||
	    pl_cmp(&msg->cseq.met, &msg->met)) {
		LIMITED_WARNING(lim_bad,
				"request from %J without a From, To, "
				"Call-ID or CSeq of its method\n",
				&msg->src);
		(void)sip_reply(stack, msg, 400, "Missing or Bad Header");
		return true;
	}
	if (pl_strcasecmp(&msg->uri.scheme, "sip") &&
	    pl_strcasecmp(&msg->uri.scheme, "sips")) {
		LIMITED_WARNING(lim_bad, "request from %J for scheme \"%H\"\n",
				&msg->src, cxx::log_esc_pl, &msg->uri.scheme);
		(void)sip_reply(stack, msg, 416, "Unsupported URI Scheme");
		return true;
	}
	/* No extension is required of us that we could honour (RFC 3261,
	 * 8.2.2.3); a CANCEL's Require is its INVITE's business. */
	if (!is_method(msg, "CANCEL") && sip_msg_hdr(msg, SIP_HDR_REQUIRE)) {
		std::string tags;
		(void)sip_msg_hdr_apply(msg, true, SIP_HDR_REQUIRE,
					require_handler, &tags);
		LIMITED_WARNING(lim_bad, "request from %J requires \"%H\"\n",
				&msg->src, cxx::log_esc, tags.c_str());
		(void)sip_replyf(stack, msg, 420, "Bad Extension",
				 "Unsupported: %s\r\n"
				 "Content-Length: 0\r\n\r\n",
				 tags.c_str());
		return true;
	}
	return false;
}

static bool fallback_req_handler(const struct sip_msg *msg, void *arg) noexcept
{
	(void)arg;
	if (is_method(msg, "ACK"))
		return true; /* of nothing we know: nothing to answer */
	LIMITED_WARNING(lim_req, "unhandled request from %J: %H %H\n",
			&msg->src, cxx::log_esc_pl, &msg->met,
			cxx::log_esc_pl, &msg->ruri);
	if (is_method(msg, "CANCEL"))
		(void)sip_reply(stack, msg, 481, "Transaction Does Not Exist");
	else
		(void)sip_reply(stack, msg, 501, "Not Implemented");
	return true;
}

static bool fallback_resp_handler(const struct sip_msg *msg,
				  void *arg) noexcept
{
	(void)arg;
	LIMITED_WARNING(lim_resp, "stray response from %J: %u (%H)\n",
			&msg->src, msg->scode, cxx::log_esc_pl,
			&msg->cseq.met);
	return true;
}

static void flush_handler(void *arg) noexcept
{
	(void)arg;
	uint64_t now = call_clock_ms();
	const struct {
		cxx::log_limit *lim;
		const char *what;
	} kinds[] = {
		{&lim_bad, "refused requests"},
		{&lim_req, "unhandled requests"},
		{&lim_resp, "stray responses"},
	};
	for (const auto &k : kinds) {
		unsigned n = k.lim->flush(now);
		if (n)
			DEBUG_WARNING("%u more %s were not logged\n", n,
				      k.what);
	}
	tmr_start(&flush_tmr, FLUSH_MS, flush_handler, NULL);
}

int sip_checks_init(struct sip *sip)
{
	stack = sip;
	tmr_init(&flush_tmr);
	return sip_listen(&first_req, sip, true, checks_handler, NULL);
}

int sip_fallback_init(struct sip *sip)
{
	int err = sip_listen(&last_req, sip, true, fallback_req_handler, NULL);
	if (!err)
		err = sip_listen(&last_resp, sip, false, fallback_resp_handler,
				 NULL);
	if (!err)
		tmr_start(&flush_tmr, FLUSH_MS, flush_handler, NULL);
	return err;
}

void sip_checks_close(void)
{
	tmr_cancel(&flush_tmr);
	first_req = static_cast<struct sip_lsnr *>(mem_deref(first_req));
	last_req = static_cast<struct sip_lsnr *>(mem_deref(last_req));
	last_resp = static_cast<struct sip_lsnr *>(mem_deref(last_resp));
}
