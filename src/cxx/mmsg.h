/* recvmmsg entries over libre's buffers. */
#pragma once

#include <re.h>
#include <sys/socket.h>

namespace cxx {

/* Point a recvmmsg entry at the whole of mb, its source at src. */
inline void mmsg_prepare(struct mmsghdr &m, struct iovec &iov, struct sa &src,
			 struct mbuf *mb) noexcept
{
	iov.iov_base = mb->buf;
	iov.iov_len = mb->size;
	m = {};
	m.msg_hdr.msg_iov = &iov;
	m.msg_hdr.msg_iovlen = 1;
	m.msg_hdr.msg_name = &src.u;
	m.msg_hdr.msg_namelen = sizeof(src.u);
}

} /* namespace cxx */
