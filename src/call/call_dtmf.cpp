/* In-band DTMF detector. The audio is cut into blocks of BLOCK samples
 * (12.75 ms at 8 kHz); each block gets a Goertzel filter at each of the
 * eight DTMF frequencies, and the strongest row and column tone make a
 * candidate digit that has to pass the checks in struct limits:
 *
 * - each tone at least a minimum level;
 * - twist (high tone over low tone) within the normal and reverse limits;
 * - each tone clearly the strongest of its group;
 * - the two tones carry most of the block's energy, so speech, music,
 *   noise, harmonics and other off-frequency energy fail;
 * - each tone nearer its nominal frequency than a probe PROBE_OFFSET
 *   beside it, which rejects tones more than half that offset (3 %)
 *   off-frequency even next to a stronger partner, where the energy share
 *   alone would let them pass; tones within 2.5 % pass.
 *
 * A digit starts when two consecutive blocks pass with the same digit and
 * is reported then, once. While it lasts, each block is judged with the
 * looser HOLD limits, and it ends after MISSES_TO_END blocks in a row that
 * do not hold it; a block that passes START always holds, so a burst can
 * only be reported twice if it fails even HOLD twice in a row. With BLOCK at
 * 102 samples, any tone or gap of 305 samples (38.1 ms) or more covers two
 * whole blocks, so 40 ms tones with 40 ms gaps come out as separate digits.
 *
 * Runs on whichever thread feeds the call's audio; probe allocates
 * nothing. */
#include <re.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include "call/call_dtmf.h"

#define DEBUG_MODULE "call_dtmf"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

namespace
{

constexpr unsigned SRATE = 8000;
constexpr size_t BLOCK = 102;
constexpr unsigned MISSES_TO_END = 2;
constexpr double PROBE_OFFSET = 0.06; /* of the nominal frequency */

/* 0 dBm0 as mean square of 16-bit samples: a sine whose RMS is 3.14 dB
 * below that of a full-scale sine (32767 peak), i.e. RMS 16141, peak
 * 22827; the G.711 relation between the digital milliwatt and full
 * scale. */
const double DBM0_MS = 32767.0 * 32767.0 / 2.0 * std::pow(10.0, -0.314);

constexpr double LOW_FREQ[4] = {697, 770, 852, 941};
constexpr double HIGH_FREQ[4] = {1209, 1336, 1477, 1633};
constexpr char KEYS[4][5] = {"123A", "456B", "789C", "*0#D"};

double db(double d)
{
	return std::pow(10.0, d / 10.0);
}

struct limits {
	double min_tone_ms;   /* each tone's mean square, at least */
	double normal_twist;  /* high over low power, at most */
	double reverse_twist; /* low over high power, at most */
	double group_margin;  /* strongest over the next in its group */
	double energy_share;  /* the two tones over the block's mean square */
	double probe_factor;  /* tone over probe power, at least */
};

/* A new digit: accepts twist of 8 dB normal and 4 dB reverse with room
 * for a tone 2 % off-frequency (which loses up to 2.5 dB in a block this
 * short), and levels down to -25 dBm0 per tone with room to spare. */
const limits START = {
	DBM0_MS * db(-33), db(10), db(8), db(6), 0.5, 1.0,
};

/* Keeping the digit already reported: the same tones still the strongest
 * of their groups, with 10 dB less level, 4 dB more twist, a smaller share
 * of the energy and a loose frequency check, so that noise, a level change
 * or a short dropout within one burst does not end it and bring it back as
 * a second digit. */
const limits HOLD = {
	DBM0_MS * db(-43), db(14), db(12), 1.0, 0.3, db(-6),
};

/* Power of the block's component at one frequency (|X(f)|^2). */
double goertzel(const float *x, size_t n, double freq)
{
	const double coeff =
		2.0 * std::cos(2.0 * std::numbers::pi * freq / SRATE);
	double s1 = 0, s2 = 0;
	for (size_t i = 0; i < n; i++) {
		const double s = x[i] + coeff * s1 - s2;
		s2 = s1;
		s1 = s;
	}
	return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

/* What one block says, before any limit is applied. */
struct measure {
	int row, col;	   /* strongest tone of each group */
	double low, high;  /* their mean square */
	double low_next;   /* next strongest low tone's mean square */
	double high_next;  /* next strongest high tone's mean square */
	double total;	   /* the block's mean square */
	double low_probe;  /* stronger probe beside the low tone */
	double high_probe; /* stronger probe beside the high tone */
};

/* Strongest of four powers, and the next one. */
void strongest(const double p[4], int *best, double *next)
{
	int b = 0;
	for (int i = 1; i < 4; i++) {
		if (p[i] > p[b])
			b = i;
	}
	double n = 0;
	for (int i = 0; i < 4; i++) {
		if (i != b && p[i] > n)
			n = p[i];
	}
	*best = b;
	*next = n;
}

void measure_block(struct measure *m, const float *x)
{
	/* a sine of amplitude A gives |X|^2 = (N A / 2)^2, mean square
	 * A^2 / 2 */
	const double scale = 2.0 / (double(BLOCK) * BLOCK);
	double lp[4], hp[4];
	for (int i = 0; i < 4; i++) {
		lp[i] = goertzel(x, BLOCK, LOW_FREQ[i]) * scale;
		hp[i] = goertzel(x, BLOCK, HIGH_FREQ[i]) * scale;
	}
	strongest(lp, &m->row, &m->low_next);
	strongest(hp, &m->col, &m->high_next);
	m->low = lp[m->row];
	m->high = hp[m->col];

	double e = 0;
	for (size_t i = 0; i < BLOCK; i++)
		e += double(x[i]) * x[i];
	m->total = e / BLOCK;

	const double fl = LOW_FREQ[m->row], fh = HIGH_FREQ[m->col];
	m->low_probe = std::max(goertzel(x, BLOCK, fl * (1 - PROBE_OFFSET)),
				goertzel(x, BLOCK, fl * (1 + PROBE_OFFSET))) *
		       scale;
	m->high_probe = std::max(goertzel(x, BLOCK, fh * (1 - PROBE_OFFSET)),
				 goertzel(x, BLOCK, fh * (1 + PROBE_OFFSET))) *
			scale;
}

/* The digit the block shows under the limits, or '\0'. */
char judge(const struct measure *m, const struct limits *lim)
{
	if (m->low < lim->min_tone_ms || m->high < lim->min_tone_ms)
		return '\0';
	if (m->high > m->low * lim->normal_twist ||
	    m->low > m->high * lim->reverse_twist)
		return '\0';
	if (m->low < m->low_next * lim->group_margin ||
	    m->high < m->high_next * lim->group_margin)
		return '\0';
	if (m->low + m->high < m->total * lim->energy_share)
		return '\0';
	if (m->low < m->low_probe * lim->probe_factor ||
	    m->high < m->high_probe * lim->probe_factor)
		return '\0';
	return KEYS[m->row][m->col];
}

} /* namespace */

struct inband_dtmf {
	inband_dtmf_h *h;   /* no ref */
	void *arg;	    /* no ref */
	float block[BLOCK]; /* samples of the block being filled */
	size_t fill;
	char last;	 /* the previous block's digit under START */
	char active;	 /* digit reported and still held, or '\0' */
	unsigned misses; /* blocks in a row that did not hold it */
};

static void block_done(struct inband_dtmf *det)
{
	struct measure m;
	measure_block(&m, det->block);

	const char now = judge(&m, &START);
	const char prev = det->last;
	det->last = now;
	if (det->active) {
		if (judge(&m, &HOLD) == det->active)
			det->misses = 0;
		else if (++det->misses >= MISSES_TO_END)
			det->active = '\0';
	}
	if (!det->active && now && now == prev) {
		det->active = now;
		det->misses = 0;
		det->h(now, det->arg); /* last: it may release det */
	}
}

int inband_dtmf_alloc(struct inband_dtmf **detp, unsigned srate,
		      inband_dtmf_h *h, void *arg)
{
	if (!detp || !h)
		return EINVAL;
	if (srate != SRATE) {
		DEBUG_WARNING("sample rate %u Hz not supported\n", srate);
		return EINVAL;
	}
	auto *det = static_cast<struct inband_dtmf *>(
		mem_zalloc(sizeof(struct inband_dtmf), nullptr));
	if (!det)
		return ENOMEM;
	det->h = h;
	det->arg = arg;
	*detp = det;
	return 0;
}

void inband_dtmf_reset(struct inband_dtmf *det)
{
	if (!det)
		return;
	det->fill = 0;
	det->last = '\0';
	det->active = '\0';
	det->misses = 0;
}

void inband_dtmf_probe(struct inband_dtmf *det, const int16_t *sampv,
		       size_t sampc)
{
	if (!det || !sampv)
		return;
	/* the handler may drop the owner's reference (a digit ending the
	 * call); ours keeps det alive until the loop has stopped */
	mem_ref(det);
	for (size_t i = 0; i < sampc; i++) {
		det->block[det->fill++] = sampv[i];
		if (det->fill < BLOCK)
			continue;
		det->fill = 0;
		block_done(det);
		if (mem_nrefs(det) == 1)
			break;
	}
	mem_deref(det);
}
