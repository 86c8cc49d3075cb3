/* Resampling by an integer ratio R (2, 3 or 6) with a polyphase FIR: one
 * Kaiser-windowed sinc low-pass at the higher rate, its cut-off at 90 % of
 * the lower rate's Nyquist frequency, stops what would alias going down and
 * removes the images of zero-stuffing going up. Going up, each output
 * sample takes one of the filter's R phases over the last inputs; going
 * down, every R-th input gives one output over the whole filter, so no
 * work is spent on samples that are dropped. 32 taps a phase give about 60
 * dB in the stop band at a transition under a kHz, at 8 kHz as at 16.
 * (librem's auresamp holds each sample and filters with a short FIR, which
 * loses too much of the speech band on a round trip.) */
#include <re.h>
#include <cmath>
#include <cstring>
#include "audio/resamp.h"

namespace
{

constexpr unsigned taps_per_phase = 32;
constexpr unsigned max_ratio = 6;
constexpr unsigned max_taps = taps_per_phase * max_ratio;
constexpr double kaiser_beta = 6.0;

/* Modified Bessel function of the first kind, order zero (its series). */
double bessel_i0(double x)
{
	double sum = 1, term = 1;
	for (int k = 1; k < 40; k++) {
		term *= (x / (2 * k)) * (x / (2 * k));
		sum += term;
	}
	return sum;
}

} /* namespace */

struct resamp {
	uint32_t irate;
	uint32_t orate;
	unsigned ratio; /* 1 when the rates are equal */
	bool up;
	unsigned ntaps;	      /* taps_per_phase * ratio */
	unsigned phase;	      /* going down: inputs since the last output */
	unsigned pos;	      /* newest sample in delay[pos] */
	unsigned len;	      /* delay line's length: taps a step reads */
	float taps[max_taps]; /* the low-pass, DC gain 1 */
	float delay[2 * max_taps]; /* each sample twice, len apart, so a
				      step reads len samples in a row */
};

static bool rate_ok(uint32_t rate)
{
	return rate == 8000 || rate == 16000 || rate == 48000;
}

static void design(struct resamp *r)
{
	const unsigned n = r->ntaps;
	const double centre = (n - 1) / 2.0;
	const double fc = 0.45 / r->ratio; /* cycles a high-rate sample */
	double sum = 0;
	for (unsigned j = 0; j < n; j++) {
		const double t = j - centre;
		const double sinc =
			t == 0 ? 2 * fc
			       : std::sin(2 * M_PI * fc * t) / (M_PI * t);
		const double u = t / centre;
		const double w =
			bessel_i0(kaiser_beta * std::sqrt(1 - u * u)) /
			bessel_i0(kaiser_beta);
		r->taps[j] = float(sinc * w);
		sum += sinc * w;
	}
	for (unsigned j = 0; j < n; j++)
		r->taps[j] = float(r->taps[j] / sum);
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
	r->up = orate > irate;
	r->ratio = r->up ? orate / irate : irate / orate;
	if (r->ratio > 1) {
		r->ntaps = taps_per_phase * r->ratio;
		r->len = r->up ? taps_per_phase : r->ntaps;
		design(r);
	}
	*rsp = r;
	return 0;
}

size_t resamp_outc(const struct resamp *rs, size_t inc)
{
	if (!rs)
		return 0;
	return rs->up ? inc * rs->ratio : inc / rs->ratio;
}

static void push(struct resamp *r, int16_t x)
{
	r->pos = r->pos ? r->pos - 1 : r->len - 1;
	r->delay[r->pos] = r->delay[r->pos + r->len] = float(x);
}

static int16_t clip(float v)
{
	const float y = std::nearbyint(v);
	return int16_t(y > 32767.f ? 32767 : y < -32768.f ? -32768 : y);
}

int resamp_run(struct resamp *rs, int16_t *out, size_t *outc,
	       const int16_t *in, size_t inc)
{
	if (!rs || !out || !outc || (!in && inc))
		return EINVAL;
	if (!rs->up && inc % rs->ratio)
		return EINVAL;
	const size_t n = resamp_outc(rs, inc);
	if (n > *outc)
		return EOVERFLOW;
	if (rs->ratio == 1) {
		if (inc)
			memcpy(out, in, inc * sizeof(*in));
		*outc = inc;
		return 0;
	}
	const unsigned R = rs->ratio;
	size_t o = 0;
	for (size_t i = 0; i < inc; i++) {
		push(rs, in[i]);
		const float *d = &rs->delay[rs->pos];
		if (rs->up) {
			/* Phase p of the filter over the zero-stuffed input:
			 * taps p, p + R, ...; the gain of R makes up for
			 * the zeros. */
			for (unsigned p = 0; p < R; p++) {
				float acc = 0;
				for (unsigned k = 0; k < taps_per_phase; k++)
					acc += rs->taps[k * R + p] * d[k];
				out[o++] = clip(acc * float(R));
			}
		} else if (++rs->phase == R) {
			rs->phase = 0;
			float acc = 0;
			for (unsigned k = 0; k < rs->ntaps; k++)
				acc += rs->taps[k] * d[k];
			out[o++] = clip(acc);
		}
	}
	*outc = o;
	return 0;
}
