/*
 * FastAGI client: carries a request that the script wrote in full over one
 * short-lived TCP connection and brings back the first block of the reply.
 * It blocks the calling script thread; connecting, sending and reading each
 * give up after the configured time limit, so a server that accepts and
 * then stays silent cannot hold the thread for ever.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <re.h>
#include "script/fastagi.h"
#include "cxx/json.h"
#include "script/libsocket.h"

enum {
	FASTAGI_REPLY_MAX = 2048,
	FASTAGI_TIMEOUT_DEFAULT = 10, /* seconds */
	FASTAGI_TIMEOUT_MAX = 86400,
};

static std::atomic<unsigned> fastagi_timeout{FASTAGI_TIMEOUT_DEFAULT};

void fastagi_set_timeout(unsigned seconds)
{
	if (seconds == 0)
		seconds =
			FASTAGI_TIMEOUT_DEFAULT; /* no limit is not offered */
	if (seconds > FASTAGI_TIMEOUT_MAX)
		seconds = FASTAGI_TIMEOUT_MAX;
	fastagi_timeout.store(seconds);
}

void fastagi_configure(const struct odict *conf)
{
	long long t = cxx::odict_int(conf, "fastagi_timeout",
				     FASTAGI_TIMEOUT_DEFAULT);
	if (t <= 0)
		t = FASTAGI_TIMEOUT_DEFAULT;
	if (t > FASTAGI_TIMEOUT_MAX)
		t = FASTAGI_TIMEOUT_MAX;
	fastagi_set_timeout(static_cast<unsigned>(t));
}

/* Bounds each later send and read on the socket; 0 or -1. */
static int set_io_timeout(int sfd, unsigned seconds)
{
	struct timeval tv = {};
	tv.tv_sec = static_cast<time_t>(seconds);
	if (setsockopt(sfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0 ||
	    setsockopt(sfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0)
		return -1;
	return 0;
}

int fastagi_reply(const char *buf, ssize_t n, char **reply)
{
	*reply = nullptr;
	if (n < 0)
		/* Time limit reached: a failure like a lost connection; a
		 * failed connection: nothing came back. */
		return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 1;
	if (n == 0 || !buf)
		return 1;
	/* The reply goes to the script as a C string: it ends at the first
	 * NUL the server sent. */
	size_t len = strnlen(buf, static_cast<size_t>(n));
	if (len > FASTAGI_REPLY_MAX)
		len = FASTAGI_REPLY_MAX;
	char *out = static_cast<char *>(std::malloc(len + 1));
	if (!out)
		return 1;
	std::memcpy(out, buf, len);
	out[len] = '\0';
	*reply = out;
	return 0;
}

int fastagi(const char *hostname, int portno, const char *data, char **reply)
{
	if (reply)
		*reply = nullptr;
	if (!hostname || !data || !reply || portno <= 0 || portno > 65535)
		return -1;

	const unsigned timeout = fastagi_timeout.load();
	char port[16];
	std::snprintf(port, sizeof(port), "%d", portno);

	int sfd = create_inet_stream_socket_timeout(
		hostname, port, LIBSOCKET_IPv4, 0, timeout * 1000u);
	if (sfd < 0)
		return sfd;
	if (set_io_timeout(sfd, timeout)) {
		destroy_inet_socket(sfd);
		return -1;
	}

	/* One send of the whole request; a short send is not retried.
	 * MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE. */
	ssize_t n = send(sfd, data, std::strlen(data), MSG_NOSIGNAL);
	if (n < 0) {
		destroy_inet_socket(sfd);
		return -1;
	}

	/* The server reads the request up to our end of stream. */
	if (shutdown_inet_stream_socket(sfd, LIBSOCKET_WRITE)) {
		destroy_inet_socket(sfd);
		return -1;
	}

	char buf[FASTAGI_REPLY_MAX];
	do
		n = read(sfd, buf, sizeof(buf));
	while (n < 0 && errno == EINTR);
	int result = fastagi_reply(buf, n, reply);

	destroy_inet_socket(sfd);
	return result;
}
