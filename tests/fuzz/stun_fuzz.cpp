/*
 * STUN input of the media address discovery. The first byte picks the
 * mode: even, the rest is a datagram from the STUN server, decoded and
 * read the way a keep-alive binding reads its response (XOR-MAPPED-ADDRESS,
 * else MAPPED-ADDRESS, then compared with the call's address and logged);
 * odd, the rest is the "stun_server" setting, parsed for host and port.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "call/stun.h"

namespace
{

/* libre is not instrumented: a branch per attribute type tells the fuzzer
 * which attributes it got through the decoder. */
[[gnu::noinline]] void reached(int what)
{
	static volatile int sink;
	sink = sink + what;
}

bool attr_handler(const struct stun_attr *attr, void *arg)
{
	(void)arg;
	switch (attr->type) {
	case STUN_ATTR_MAPPED_ADDR:
		reached(1);
		break;
	case STUN_ATTR_XOR_MAPPED_ADDR:
		reached(sa_af(&attr->v.sa) == AF_INET6 ? 2 : 3);
		break;
	case STUN_ATTR_ERR_CODE:
		reached(4);
		break;
	case STUN_ATTR_UNKNOWN_ATTR:
		reached(5);
		break;
	case STUN_ATTR_SOFTWARE:
		reached(6);
		break;
	case STUN_ATTR_FINGERPRINT:
		reached(7);
		break;
	case STUN_ATTR_MSG_INTEGRITY:
		reached(8);
		break;
	default:
		reached(9);
	}
	return false;
}

void datagram(const uint8_t *data, size_t size)
{
	struct mbuf *mb = mbuf_alloc(size ? size : 1);
	if (!mb)
		return;
	(void)mbuf_write_mem(mb, data, size);
	mb->pos = 0;

	struct stun_unknown_attr ua;
	struct stun_msg *msg = nullptr;
	if (stun_msg_decode(&msg, mb, &ua)) {
		mem_deref(mb);
		return;
	}
	(void)stun_msg_attr_apply(msg, attr_handler, nullptr);
	if (!stun_msg_chk_fingerprint(msg))
		reached(10);
	if (stun_msg_class(msg) == STUN_CLASS_ERROR_RESP) {
		struct stun_attr *ec = stun_msg_attr(msg, STUN_ATTR_ERR_CODE);
		if (ec && ec->v.err_code.reason)
			(void)strlen(ec->v.err_code.reason);
	}
	struct stun_attr *attr = stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR);
	if (!attr)
		attr = stun_msg_attr(msg, STUN_ATTR_MAPPED_ADDR);
	if (attr) {
		struct sa call;
		sa_set_str(&call, "192.0.2.7", 4000);
		(void)sa_cmp(&attr->v.sa, &call, SA_ALL);
		(void)sa_isset(&attr->v.sa, SA_ALL);
		char text[64];
		(void)re_snprintf(text, sizeof(text), "%J", &attr->v.sa);
	}
	mem_deref(msg);
	mem_deref(mb);
}

void setting(const uint8_t *data, size_t size)
{
	/* The setting is a C string: it ends at the first NUL. */
	std::string text(reinterpret_cast<const char *>(data), size);
	char host[256];
	uint16_t port = 0;
	int err = stun_server_parse(text.c_str(), host, sizeof(host), &port);
	if (err == 0) {
		if (!host[0] || std::strlen(host) >= sizeof(host) || !port)
			abort();
	} else if (err != EINVAL && err != EOVERFLOW) {
		abort();
	}
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	if (data[0] & 1)
		setting(data + 1, size - 1);
	else
		datagram(data + 1, size - 1);
	return 0;
}
