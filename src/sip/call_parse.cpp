/*
 * The call engine's own reading of outside input (see call_parse.h). No
 * state, no allocation: every function reads its arguments only.
 */
#include <re.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstring>
#include <string_view>
#include "sip/call_parse.h"

using std::string_view;

namespace
{

bool ieq(string_view a, string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i) {
		unsigned char x = static_cast<unsigned char>(a[i]);
		unsigned char y = static_cast<unsigned char>(b[i]);
		if (x >= 'A' && x <= 'Z')
			x = static_cast<unsigned char>(x - 'A' + 'a');
		if (y >= 'A' && y <= 'Z')
			y = static_cast<unsigned char>(y - 'A' + 'a');
		if (x != y)
			return false;
	}
	return true;
}

/* A decimal number no larger than max, without sign or blanks. */
bool number(string_view s, unsigned long max, unsigned long *v)
{
	if (s.empty() || s.size() > 10)
		return false;
	unsigned long n = 0;
	for (char ch : s) {
		if (ch < '0' || ch > '9')
			return false;
		n = n * 10 + static_cast<unsigned long>(ch - '0');
	}
	if (n > max)
		return false;
	*v = n;
	return true;
}

/* The next blank-separated word of s, and s after it. */
string_view word(string_view &s)
{
	size_t b = s.find_first_not_of(' ');
	if (b == string_view::npos) {
		s = {};
		return {};
	}
	s.remove_prefix(b);
	size_t e = s.find(' ');
	string_view w = s.substr(0, e);
	s = e == string_view::npos ? string_view{} : s.substr(e);
	return w;
}

enum conn_kind { CONN_NONE, CONN_OK, CONN_HOLD, CONN_BAD };

/* "IN IP4 192.0.2.1" and the like, as RFC 4566 (5.7) writes it. */
conn_kind connection(string_view v)
{
	string_view nettype = word(v), addrtype = word(v), addr = word(v);
	if (!ieq(nettype, "IN") || !word(v).empty())
		return CONN_BAD;
	int af;
	if (ieq(addrtype, "IP4"))
		af = AF_INET;
	else if (ieq(addrtype, "IP6"))
		af = AF_INET6;
	else
		return CONN_BAD;
	/* A "/ttl" or "/count" suffix only belongs to multicast addresses. */
	if (addr.empty() || addr.size() >= 64 ||
	    addr.find('/') != string_view::npos)
		return CONN_BAD;
	char text[64];
	std::memcpy(text, addr.data(), addr.size());
	text[addr.size()] = '\0';
	struct sa sa;
	if (sa_set_str(&sa, text, 9) || sa_af(&sa) != af)
		return CONN_BAD;
	if (sa_is_any(&sa))
		return CONN_HOLD;
	return rtp_addr_usable(&sa) ? CONN_OK : CONN_BAD;
}

/* Does the rtpmap value ("0 PCMU/8000") name an audio format we carry? */
bool rtpmap_audio(string_view v, string_view pt, bool *listed)
{
	string_view id = word(v), enc = word(v);
	if (id != pt)
		return false;
	*listed = true;
	size_t slash = enc.find('/');
	string_view name = enc.substr(0, slash);
	string_view rest =
		slash == string_view::npos ? string_view{} : enc.substr(slash + 1);
	string_view rate = rest.substr(0, rest.find('/'));
	return (ieq(name, "PCMU") || ieq(name, "PCMA")) && rate == "8000";
}

} /* namespace */

bool rtp_addr_usable(const struct sa *sa)
{
	if (!sa || !sa_isset(sa, SA_ALL) || sa_is_any(sa))
		return false;
	if (sa_af(sa) == AF_INET) {
		uint32_t a = sa_in(sa);
		/* 224.0.0.0/4 multicast, 240.0.0.0/4 reserved and the
		 * limited broadcast address. */
		return (a & 0xf0000000u) != 0xe0000000u &&
		       (a & 0xf0000000u) != 0xf0000000u;
	}
	if (sa_af(sa) == AF_INET6) {
		uint8_t a[16];
		sa_in6(sa, a);
		return a[0] != 0xff; /* ff00::/8 multicast */
	}
	return false;
}

int rtp_unpad(bool pad, struct mbuf *mb)
{
	if (!mb)
		return EINVAL;
	if (!pad)
		return 0;
	const size_t n = mbuf_get_left(mb);
	const size_t count = n ? mb->buf[mb->end - 1] : 0;
	if (!count || count > n)
		return EBADMSG;
	mb->end -= count;
	return 0;
}

/* The next line of s without its line break, and s after it. */
static string_view next_line(string_view &s)
{
	size_t e = s.find('\n');
	string_view line = s.substr(0, e);
	s = e == string_view::npos ? string_view{} : s.substr(e + 1);
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	return line;
}

/* Is pt an audio format we carry, by the audio section's rtpmap or, for
 * a static payload type without one, by its number (RFC 3551)? */
static bool format_audio(string_view section, string_view pt,
			 unsigned long v)
{
	bool listed = false;
	while (!section.empty()) {
		string_view line = next_line(section);
		if (line.substr(0, 9) == "a=rtpmap:" &&
		    rtpmap_audio(line.substr(9), pt, &listed))
			return true;
	}
	return !listed && (v == 0 || v == 8);
}

int sdp_body_check(const char *p, size_t n, bool reoffer,
		   struct sdp_check *out)
{
	if (!p || !out)
		return EINVAL;
	string_view body(p, n);
	conn_kind session_conn = CONN_NONE, media_conn = CONN_NONE;
	bool in_audio = false, seen_audio = false, in_media = false;
	string_view fmts;    /* formats of the first audio line */
	string_view section; /* the lines after it, up to the next m= */
	unsigned long port = 0;

	while (!body.empty()) {
		string_view line = next_line(body);
		if (line.size() < 2 || line[1] != '=')
			continue;
		string_view v = line.substr(2);
		switch (line[0]) {
		case 'm': {
			if (in_audio)
				section = string_view(
					section.data(),
					static_cast<size_t>(line.data() -
							    section.data()));
			in_media = true;
			in_audio = false;
			string_view media = word(v);
			if (seen_audio || media != "audio")
				break;
			seen_audio = in_audio = true;
			string_view ports = word(v);
			ports = ports.substr(0, ports.find('/'));
			if (!number(ports, 65535, &port))
				return EINVAL;
			(void)word(v); /* the protocol */
			fmts = v;
			section = body;
			break;
		}
		case 'c':
			if (!in_media)
				session_conn = connection(v);
			else if (in_audio)
				media_conn = connection(v);
			break;
		default:
			break;
		}
	}
	if (!seen_audio || port == 0)
		return EPROTO; /* no audio, or the audio line is refused */

	conn_kind conn = media_conn != CONN_NONE ? media_conn : session_conn;
	if (conn == CONN_NONE || conn == CONN_BAD)
		return EINVAL;
	if (conn == CONN_HOLD && !reoffer)
		return EINVAL;

	/* Every format must be a payload type; the first audio one wins. */
	int chosen = -1;
	for (string_view pt = word(fmts); !pt.empty(); pt = word(fmts)) {
		unsigned long v;
		if (!number(pt, 127, &v))
			return EINVAL;
		if (chosen < 0 && format_audio(section, pt, v))
			chosen = static_cast<int>(v);
	}
	if (chosen < 0)
		return EPROTO;
	out->pt = chosen;
	out->hold = conn == CONN_HOLD;
	return 0;
}

int dtmf_relay_decode(const char *p, size_t n, int *event)
{
	struct pl sig, dur;
	if (!p || !event)
		return EINVAL;
	if (re_regex(p, n, "Signal=[ ]*[0-9*#a-d]+", NULL, &sig) ||
	    re_regex(p, n, "Duration=[ ]*[0-9]+", NULL, &dur) || !sig.l)
		return EBADMSG;
	char key = sig.p[0];
	if (key >= 'a' && key <= 'd')
		key = static_cast<char>(key - 'a' + 'A');
	*event = telev_digit2code(key);
	return *event < 0 ? EBADMSG : 0;
}

int telev_rx_packet(struct telev_rx *rx, const uint8_t *p, size_t n,
		    uint32_t ts, int events[2])
{
	if (!rx || !p || n < 4 || p[0] > 15)
		return -1;
	int event = p[0];
	bool end = (p[1] & 0x80) != 0;
	int told = 0;
	/* RFC 3550 timestamps wrap: older is behind by half the range. */
	auto older = [](uint32_t a, uint32_t b) {
		return static_cast<int32_t>(a - b) < 0;
	};

	/* A packet of the event told last, or a late one of an earlier
	 * event, has nothing new to tell. */
	if (rx->told_valid && (ts == rx->told_ts || older(ts, rx->told_ts)))
		return 0;
	if (rx->pending && older(ts, rx->pending_ts))
		return 0;
	/* Another event has begun: one left without an end is told now. */
	if (rx->pending && rx->pending_ts != ts) {
		events[told++] = rx->pending_event;
		rx->told_ts = rx->pending_ts;
		rx->told_valid = true;
		rx->pending = false;
	}
	if (end) {
		events[told++] = event;
		rx->told_ts = ts;
		rx->told_valid = true;
		rx->pending = false;
	} else {
		rx->pending = true;
		rx->pending_ts = ts;
		rx->pending_event = event;
	}
	return told;
}

bool sip_clen_valid(const struct pl *val)
{
	unsigned long v;
	return val && val->p && val->l <= 9 &&
	       number(string_view(val->p, val->l), 999999999ul, &v);
}

int sip_rfc2543_branch(char *buf, size_t size, const struct pl *ruri,
		       const struct pl *from_tag, const struct pl *callid,
		       uint32_t cseq, const struct pl *via)
{
	uint8_t md[MD5_SIZE];
	int err = md5_printf(md, "%r\n%r\n%r\n%u\n%r", ruri, from_tag, callid,
			     cseq, via);
	if (err)
		return err;
	/* Without RFC 3261's magic cookie: the sender's own matching rules
	 * still apply to it. */
	return re_snprintf(buf, size, "rfc2543.%w", md, sizeof(md)) < 0
		       ? ENOMEM
		       : 0;
}

/* s without blanks at either end. */
static string_view trim(string_view s)
{
	size_t b = s.find_first_not_of(" \t");
	if (b == string_view::npos)
		return {};
	size_t e = s.find_last_not_of(" \t");
	return s.substr(b, e - b + 1);
}

/* Position of needle in s, in any letter case. */
static size_t find_ci(string_view s, string_view needle)
{
	for (size_t i = 0; i + needle.size() <= s.size(); ++i)
		if (ieq(s.substr(i, needle.size()), needle))
			return i;
	return string_view::npos;
}

static struct pl pl_of(string_view s)
{
	struct pl pl;
	pl.p = s.data();
	pl.l = s.size();
	return pl;
}

/* Where the header ends as libre's decoder sees it: a line feed, any
 * carriage returns, another line feed (the position of the first). The
 * same end whether the body after it has come or not. */
static size_t header_end(string_view msg)
{
	for (size_t i = msg.find('\n'); i != string_view::npos;
	     i = msg.find('\n', i + 1)) {
		size_t j = i + 1;
		while (j < msg.size() && msg[j] == '\r')
			++j;
		if (j < msg.size() && msg[j] == '\n')
			return i;
	}
	return string_view::npos;
}

int sip_rfc2543_fix(struct mbuf *mb)
{
	if (!mb)
		return EINVAL;
	string_view msg(reinterpret_cast<const char *>(mbuf_buf(mb)),
			mbuf_get_left(mb));
	size_t hend = header_end(msg);
	if (hend == string_view::npos)
		return ENODATA;
	string_view head = msg.substr(0, hend);
	string_view start = next_line(head);
	(void)word(start); /* the method */
	string_view ruri = word(start);
	if (word(start) != "SIP/2.0" || ruri.empty())
		return EINVAL;

	string_view via, callid, from, cseq;
	while (!head.empty()) {
		string_view line = next_line(head);
		size_t colon = line.find(':');
		if (colon == string_view::npos)
			continue;
		string_view name = trim(line.substr(0, colon));
		string_view val = trim(line.substr(colon + 1));
		if ((ieq(name, "Via") || ieq(name, "v")) && via.empty())
			via = val;
		else if (ieq(name, "Call-ID") || ieq(name, "i"))
			callid = val;
		else if (ieq(name, "From") || ieq(name, "f"))
			from = val;
		else if (ieq(name, "CSeq"))
			cseq = val;
	}
	if (via.empty())
		return ENOENT;
	string_view top = trim(via.substr(0, via.find(',')));
	if (top.empty())
		return EINVAL;
	if (find_ci(top, "branch=") != string_view::npos)
		return EALREADY;

	string_view tag;
	size_t t = find_ci(from, ";tag=");
	if (t != string_view::npos) {
		tag = from.substr(t + 5);
		tag = tag.substr(0, tag.find_first_of("; \t,"));
	}
	unsigned long num = 0;
	string_view cs = cseq;
	(void)number(word(cs), 0xffffffffUL, &num);

	char branch[64];
	struct pl pr = pl_of(ruri), pt = pl_of(tag), pc = pl_of(callid),
		  pv = pl_of(top);
	int err = sip_rfc2543_branch(branch, sizeof(branch), &pr, &pt, &pc,
				     static_cast<uint32_t>(num), &pv);
	if (err)
		return err;
	char ins[80];
	int len = re_snprintf(ins, sizeof(ins), ";branch=%s", branch);
	if (len <= 0)
		return ENOMEM;

	size_t at = mb->pos + static_cast<size_t>(top.data() + top.size() -
						  msg.data());
	size_t n = static_cast<size_t>(len);
	if (mb->size < mb->end + n && mbuf_resize(mb, mb->end + n))
		return ENOMEM;
	std::memmove(mb->buf + at + n, mb->buf + at, mb->end - at);
	std::memcpy(mb->buf + at, ins, n);
	mb->end += n;
	return 0;
}

int sip_maxfwd_value(const struct pl *val, int most)
{
	unsigned long v;
	string_view s = val && val->p ? trim(string_view(val->p, val->l))
				      : string_view();
	if (s.empty() || s.size() > 10 || !number(s, 0xffffffffUL, &v))
		return most;
	return v < static_cast<unsigned long>(most) ? static_cast<int>(v)
						    : most;
}

/* The Content-Length headers agree on one length (written with or without
 * leading zeros): two that differ would let the body end where either
 * says, and what lies between would be read as a request of its own or
 * be swallowed (RFC 3261, 7.5 and 18.3, with RFC 7230's rule for HTTP). */
static bool clen_agree(const struct sip_msg *msg)
{
	unsigned long first = 0;
	bool seen = false, agree = true;
	for (struct le *le = list_head(&msg->hdrl); le && agree;
	     le = le->next) {
		auto *hdr = static_cast<const struct sip_hdr *>(le->data);
		if (hdr->id != SIP_HDR_CONTENT_LENGTH)
			continue;
		unsigned long v = 0;
		if (!sip_clen_valid(&hdr->val) ||
		    !number(string_view(hdr->val.p, hdr->val.l), 999999999ul,
			    &v))
			agree = false;
		else if (seen && v != first)
			agree = false;
		first = v;
		seen = true;
	}
	return agree;
}

int sip_msg_decode_framed(sip_decode_fn *real, struct sip_msg **msgp,
			  struct mbuf *mb, bool *bad_clen)
{
	if (!real || !msgp || !mb || !bad_clen)
		return EINVAL;
	*bad_clen = false;
	size_t pos = mb->pos;
	int err = real(msgp, mb);
	if (err && err != ENODATA && err != ENOMEM) {
		mb->pos = pos;
		int fix = sip_rfc2543_fix(mb);
		if (!fix)
			err = real(msgp, mb);
		/* The Via line is whole but the header is not: a stream read
		 * in pieces has the rest to come, as for any other request. */
		else if (fix == ENODATA)
			err = ENODATA;
	}
	if (err)
		return err;
	struct sip_msg *msg = *msgp;
	if (!msg->clen.p || (sip_clen_valid(&msg->clen) && clen_agree(msg)))
		return 0;
	/* No length to trust: the message takes the rest of the buffer, so
	 * that nothing of it is read as a message of its own. */
	static thread_local char left[24];
	(void)re_snprintf(left, sizeof(left), "%zu", mbuf_get_left(mb));
	pl_set_str(&msg->clen, left);
	*bad_clen = true;
	return 0;
}
