/*
 * a=crypto attribute values as a far end writes them, one per line: each
 * read alone, and all of them offered to the choice of the answer's line.
 * A line read as usable must come back the same when written again.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "sip/sdp_crypto.h"

#define DEBUG_MODULE "crypto_fuzz"
#define DEBUG_LEVEL 4
#include <re_dbg.h>

namespace
{

void same(const struct sdp_crypto &a, const struct sdp_crypto &b)
{
	if (a.tag != b.tag || a.suite != b.suite || a.nkeys != b.nkeys ||
	    (a.params & SDP_CRYPTO_UNENCRYPTED_SRTCP) !=
		    (b.params & SDP_CRYPTO_UNENCRYPTED_SRTCP))
		abort();
	for (size_t i = 0; i < a.nkeys; ++i) {
		const auto &x = a.keys[i], &y = b.keys[i];
		if (memcmp(x.key_salt, y.key_salt, sizeof(x.key_salt)) ||
		    x.lifetime != y.lifetime || x.mki_len != y.mki_len ||
		    (x.mki_len && x.mki != y.mki))
			abort();
	}
}

void one(const char *p, size_t n)
{
	struct sdp_crypto c;
	int err = sdp_crypto_decode(&c, p, n);
	if (err && err != EINVAL && err != ENOTSUP)
		abort();
	if (err) {
		if (!c.why ||
		    memchr(c.suite_name, 0, sizeof(c.suite_name)) == nullptr)
			abort();
		return;
	}
	if (c.suite == SDP_CRYPTO_UNSUPPORTED || c.nkeys < 1 ||
	    c.nkeys > SDP_CRYPTO_KEYS_MAX)
		abort();
	int use = sdp_crypto_usable(&c);
	if (use && use != ENOTSUP)
		abort();

	char buf[1024];
	int len = re_snprintf(buf, sizeof(buf), "%H", sdp_crypto_print, &c);
	if (len < 0)
		abort();
	struct sdp_crypto back;
	if (sdp_crypto_decode(&back, buf, size_t(len)))
		abort();
	same(c, back);
	sdp_crypto_clear(&c);
	sdp_crypto_clear(&back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* The refusals' notices would drown the fuzzer's own output. */
	static bool quiet = (dbg_init(DBG_WARNING, DBG_NONE), true);
	(void)quiet;
	const char *p = reinterpret_cast<const char *>(data);
	std::vector<struct pl> lines;
	size_t start = 0;
	for (size_t i = 0; i <= size; ++i) {
		if (i < size && p[i] != '\n')
			continue;
		one(p + start, i - start);
		lines.push_back(pl{p + start, i - start});
		start = i + 1;
	}
	struct sdp_crypto c;
	int err = sdp_crypto_choose(lines.data(), lines.size(), &c, "fuzz");
	if (err && err != ENOENT)
		abort();
	if (!err && sdp_crypto_usable(&c))
		abort();
	sdp_crypto_clear(&c);
	return 0;
}
