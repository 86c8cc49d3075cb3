/*
 * Framing of SIP over TCP and TLS. The stream transports' reader is
 * libre's: it appends each read to the connection's buffer, skips
 * keep-alive CRLFs, decodes a message with sip_msg_decode (which the
 * switch replaces with sip_msg_decode_framed over libre's decoder) and
 * takes the announced Content-Length as its body; what follows is the
 * next message. That loop is replayed here around the switch's decoder,
 * once over the whole input and once with the input cut into reads of
 * the size its first byte gives: both must frame the same messages. A
 * message marked for a 400 ends the stream; a framed message never
 * reaches past what has arrived, and a request has a branch.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "sip/call_parse.h"

namespace
{

enum : long {
	MORE = -1, /* waiting for more data */
	CLOSED = -2, /* the connection is closed: an error */
	BAD = -3, /* marked for a 400; the connection is closed */
};

struct stream {
	struct mbuf *mb = nullptr;
	std::vector<long> out; /* lengths of the messages, then the end */
	bool done = false;
};

/* One read, as libre's TCP receive handler takes it. */
void feed(stream &s, const uint8_t *p, size_t n)
{
	if (s.done)
		return;
	if (!s.mb) {
		s.mb = mbuf_alloc(n + 1);
		if (!s.mb)
			abort();
	}
	size_t pos = s.mb->pos;
	s.mb->pos = s.mb->end;
	if (mbuf_write_mem(s.mb, p, n))
		abort();
	s.mb->pos = pos;

	while (mbuf_get_left(s.mb) >= 2) {
		if (!std::memcmp(mbuf_buf(s.mb), "\r\n", 2)) {
			s.mb->pos += 2;
			continue;
		}
		pos = s.mb->pos;
		struct sip_msg *msg = nullptr;
		bool bad = false;
		int err = sip_msg_decode_framed(sip_msg_decode, &msg, s.mb,
						&bad);
		if (err) {
			s.mb->pos = pos;
			if (err != ENODATA) {
				s.out.push_back(CLOSED);
				s.done = true;
			}
			return;
		}
		if (!msg->clen.p) {
			mem_deref(msg);
			s.out.push_back(CLOSED);
			s.done = true;
			return;
		}
		const uint32_t clen = pl_u32(&msg->clen);
		if (mbuf_get_left(s.mb) < clen) {
			if (bad)
				abort(); /* a marked message takes what is there */
			s.mb->pos = pos;
			mem_deref(msg);
			return;
		}
		if (msg->req && pl_isset(&msg->via.sentby) &&
		    !pl_isset(&msg->via.branch))
			abort();
		mem_deref(msg);
		s.mb->pos += clen;
		if (s.mb->pos > s.mb->end)
			abort();
		if (bad) {
			s.out.push_back(BAD);
			s.done = true;
			return;
		}
		s.out.push_back(static_cast<long>(s.mb->pos - pos));
	}
}

std::vector<long> finish(stream &s)
{
	if (!s.done)
		s.out.push_back(MORE);
	mem_deref(s.mb);
	return s.out;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const size_t piece = 1 + (data[0] & 63);
	++data;
	--size;

	stream whole;
	feed(whole, data, size);
	std::vector<long> a = finish(whole);

	stream cut;
	for (size_t off = 0; off < size; off += piece)
		feed(cut, data + off, piece < size - off ? piece : size - off);
	std::vector<long> b = finish(cut);

	if (a != b)
		abort();
	return 0;
}
