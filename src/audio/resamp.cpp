/* Resampling on librem's auresamp: an integer ratio, a low-pass FIR at the
 * higher rate (its cut-off under the lower rate's Nyquist frequency, which
 * both stops aliasing going down and removes the images going up). */
#include <re.h>
#include <rem.h>
#include <cstring>
#include "audio/resamp.h"

struct resamp {
	struct auresamp rs; /* librem's state; owns nothing */
	uint32_t irate;
	uint32_t orate;
};

static bool rate_ok(uint32_t rate)
{
	return rate == 8000 || rate == 16000 || rate == 48000;
}

int resamp_alloc(struct resamp **rsp, uint32_t irate, uint32_t orate)
{
	if (!rsp || !rate_ok(irate) || !rate_ok(orate))
		return EINVAL;
	auto *r = static_cast<struct resamp *>(
		mem_zalloc(sizeof(struct resamp), nullptr));
	if (!r)
		return ENOMEM;
	r->irate = irate;
	r->orate = orate;
	auresamp_init(&r->rs);
	if (irate != orate) {
		const int err = auresamp_setup(&r->rs, irate, 1, orate, 1);
		if (err) {
			mem_deref(r);
			return err;
		}
	}
	*rsp = r;
	return 0;
}

size_t resamp_outc(const struct resamp *rs, size_t inc)
{
	if (!rs)
		return 0;
	if (rs->orate >= rs->irate)
		return inc * (rs->orate / rs->irate);
	return inc / (rs->irate / rs->orate);
}

int resamp_run(struct resamp *rs, int16_t *out, size_t *outc,
	       const int16_t *in, size_t inc)
{
	if (!rs || !out || !outc || (!in && inc))
		return EINVAL;
	if (rs->orate < rs->irate && inc % (rs->irate / rs->orate))
		return EINVAL;
	const size_t n = resamp_outc(rs, inc);
	if (n > *outc)
		return EOVERFLOW;
	if (rs->irate == rs->orate) {
		if (inc)
			memcpy(out, in, inc * sizeof(*in));
		*outc = inc;
		return 0;
	}
	size_t got = *outc;
	const int err = auresamp(&rs->rs, out, &got, in, inc);
	if (err)
		return err;
	*outc = got;
	return 0;
}
