/*
 * What a FastAGI server sends back, as one read delivers it: the reply the
 * script gets is the text up to the first NUL, never longer than a read,
 * and there is a reply exactly when the result is 0.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "script/fastagi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *p = reinterpret_cast<const char *>(data);
	char *reply = reinterpret_cast<char *>(1);
	int r = fastagi_reply(p, static_cast<ssize_t>(size), &reply);
	if (size == 0) {
		if (r != 1 || reply)
			abort();
		return 0;
	}
	if (r != 0 || !reply)
		abort();
	size_t len = std::strlen(reply);
	if (len > size || len > 2048 || std::memcmp(reply, p, len) ||
	    (len < size && len < 2048 && p[len] != '\0'))
		abort();
	std::free(reply);
	return 0;
}
