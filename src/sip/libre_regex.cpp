/*
 * re_regex, read once. The expression language: a literal character
 * (case folded, '\' escapes the next one) or a class "[...]" followed by
 * '*', '+' or a digit 1-9 (exactly that many). A class lists characters
 * and ranges "a-z"; a leading '^' negates it, a leading '~' negates it
 * and lets it run over quoted strings and backslash escapes, stripping
 * one pair of surrounding quotes from its result. Classes are greedy and
 * never give back; when a literal or a class count fails, the whole
 * expression is tried again one character further on. Each class fills
 * the next pl argument as soon as it has matched.
 *
 * libre interprets the expression while it matches, so some of its
 * answers depend on how far an attempt gets: a literal met at the end of
 * the input ends the search with ENOENT, and a malformed expression is
 * EINVAL only once an attempt reaches the fault. The compiled form keeps
 * that: an expression becomes a list of steps that ends in its verdict.
 */
#include "sip/libre_regex.h"

#include <re.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

enum step_kind : uint8_t { STEP_LIT, STEP_CLASS, STEP_END };

/* A class's bytes: bit b set when the raw byte b belongs. */
struct byte_set {
	uint64_t w[4];

	bool has(uint8_t b) const noexcept
	{
		return (w[b >> 6] >> (b & 63)) & 1;
	}
};

struct step {
	step_kind kind;
	uint8_t c;     /* STEP_LIT: the folded character; STEP_END: the
			* verdict, 0 or EINVAL */
	bool qesc;     /* STEP_CLASS: '~' class */
	uint32_t set;  /* STEP_CLASS: its index in the sets */
	uint32_t nmin; /* STEP_CLASS: counts */
	uint32_t nmax;
};

constexpr uint8_t fold(uint8_t c) noexcept
{
	return (c >= 'A' && c <= 'Z') ? uint8_t(c + ('a' - 'A')) : c;
}

struct range {
	uint8_t min, max;
};

/* Adds the bytes min..max to a 256-bit set, a word at a time. */
void set_range(uint64_t *set, unsigned min, unsigned max) noexcept
{
	while (min <= max) {
		const unsigned w = min >> 6, lo = min & 63;
		const unsigned hi = (max >> 6) == w ? (max & 63) : 63;
		const uint64_t top = hi == 63 ? ~uint64_t(0)
					      : (uint64_t(1) << (hi + 1)) - 1;
		set[w] |= top & ~((uint64_t(1) << lo) - 1);
		min = (w << 6) + hi + 1;
	}
}

/* The byte set of a class: a byte belongs when its folded value lies in
 * one of the ranges (themselves folded), or when it does not and the
 * class is negated. */
void class_set(byte_set &s, const range *r, uint32_t n, bool neg) noexcept
{
	uint64_t in[4] = {0, 0, 0, 0};
	for (uint32_t i = 0; i < n; i++)
		set_range(in, r[i].min, r[i].max);
	/* Input is folded before the test: an upper-case byte belongs
	 * exactly when its lower-case one does. 'A'-'Z' are bits 1-26 of
	 * the second word, 'a'-'z' bits 33-58. */
	const uint64_t letters = uint64_t(0x3ffffff);
	in[1] = (in[1] & ~(letters << 1)) | (((in[1] >> 33) & letters) << 1);
	for (int w = 0; w < 4; w++)
		s.w[w] = neg ? ~in[w] : in[w];
}

/* Reads the expression as libre's loop does, leaving out what depends on
 * the input. Returns the number of steps (the last one STEP_END) and the
 * number of classes, which is how many pl arguments can be asked for and
 * how many sets it wrote. Both arrays have room for one entry per
 * character of the expression and one more. */
size_t compile(const char *expr, step *steps, byte_set *sets, size_t *nclass)
	noexcept
{
	range chrv[64];
	bool fm = false, rng = false, ec = false, neg = false, qesc = false;
	bool eesc = false;
	uint32_t n = 0;
	size_t ns = 0;
	*nclass = 0;

	for (const char *ep = expr; *ep; ep++) {
		const uint8_t ch = uint8_t(*ep);

		if (ch == '\\' && !eesc) {
			eesc = true;
			continue;
		}
		if (!fm) {
			if (ch == '[' && !eesc) {
				n = 0;
				fm = true;
				ec = rng = neg = qesc = false;
				continue;
			}
			step &s = steps[ns++];
			s.kind = STEP_LIT;
			s.c = fold(ch);
			eesc = false;
			continue;
		}
		if (ec) {
			uint32_t nmin, nmax;
			if (ch == '*') {
				nmin = 0;
				nmax = UINT32_MAX;
			}
			else if (ch == '+') {
				nmin = 1;
				nmax = UINT32_MAX;
			}
			else if (ch >= '1' && ch <= '9') {
				nmin = nmax = ch - '0';
			}
			else {
				break; /* inside a class: EINVAL */
			}
			fm = false;
			step &s = steps[ns++];
			s.kind = STEP_CLASS;
			s.qesc = qesc;
			s.set = uint32_t(*nclass);
			s.nmin = nmin;
			s.nmax = nmax;
			class_set(sets[*nclass], chrv, n, neg);
			++*nclass;
			eesc = false;
			continue;
		}
		/* ']' ends the class; a leading '~' or '^' negates it; '-' after
		 * a character makes a range. Otherwise (or escaped) the
		 * character is a member. */
		if (eesc) {
			eesc = false;
		}
		else if (ch == ']') {
			ec = true;
			continue;
		}
		else if (ch == '~' && !n) {
			qesc = neg = true;
			continue;
		}
		else if (ch == '^' && !n) {
			neg = true;
			continue;
		}
		else if (ch == '-' && n && !rng) {
			rng = true;
			--n;
			continue;
		}
		if (n >= 64)
			break; /* inside a class: EINVAL */
		chrv[n].max = fold(ch);
		if (rng)
			rng = false;
		else
			chrv[n].min = fold(ch);
		++n;
	}

	step &end = steps[ns++];
	end.kind = STEP_END;
	end.c = fm ? EINVAL : 0;
	return ns;
}

/* One class at p: how far it runs, with libre's quote rules for '~'. */
struct pl run_class(const step &s, const byte_set &set, const char *&p,
		    size_t &l, uint32_t &nm) noexcept
{
	struct pl lpl = {p, 0};
	bool quote = false, esc = false;

	if (!s.qesc) {
		for (nm = 0; l && nm < s.nmax; nm++, p++, l--, lpl.l++)
			if (!set.has(uint8_t(*p)))
				break;
		return lpl;
	}
	for (nm = 0; l && nm < s.nmax; nm++, p++, l--, lpl.l++) {
		if (esc) {
			esc = false;
			continue;
		}
		if (*p == '\\') {
			esc = true;
			continue;
		}
		if (*p == '"') {
			quote = !quote;
			continue;
		}
		if (quote)
			continue;
		if (!set.has(uint8_t(*p)))
			break;
	}
	if (lpl.l > 1 && lpl.p[0] == '"' && lpl.p[lpl.l - 1] == '"') {
		lpl.p += 1;
		lpl.l -= 2;
		nm -= 2;
	}
	return lpl;
}

int match(const char *ptr, size_t len, const char *expr, const step *steps,
	  const byte_set *sets, struct pl **args, size_t nargs, va_list ap)
	noexcept
{
	size_t fetched = 0;
	const step &first = steps[0];

	for (size_t start = 0;; start++) {
		size_t l = len - start;
		const char *p = ptr + start;

		/* A first step that cannot match here fails this attempt at
		 * once: skip to where it can. */
		if (first.kind == STEP_LIT) {
			while (l && fold(uint8_t(*p)) != first.c) {
				++p;
				--l;
				++start;
			}
		}
		else if (first.kind == STEP_CLASS && first.nmin &&
			 !first.qesc) {
			while (l && !sets[first.set].has(uint8_t(*p))) {
				++p;
				--l;
				++start;
			}
		}
		if (!l)
			return *expr ? ENOENT : 0;

		size_t argi = 0;
		for (const step *s = steps;; s++) {
			if (s->kind == STEP_END)
				return s->c;
			if (s->kind == STEP_LIT) {
				if (!l)
					return ENOENT;
				if (fold(uint8_t(*p)) != s->c)
					break;
				++p;
				--l;
				continue;
			}
			if (argi >= nargs)
				return EINVAL; /* cannot happen: one per class */
			while (fetched <= argi)
				args[fetched++] = va_arg(ap, struct pl *);
			struct pl *out = args[argi++];
			uint32_t nm;
			struct pl lpl = run_class(*s, sets[s->set], p, l, nm);
			if (nm < s->nmin || nm > s->nmax)
				break;
			if (out)
				*out = lpl;
		}
	}
}

/* Compiled expressions, kept per thread: libre matches with a few dozen
 * fixed expressions (and msg_param_decode with one it prints into a
 * buffer for each parameter name), so an expression is found again by its
 * address and length and taken only when its text is the same. Four ways
 * of sixteen sets hold what a call's SIP and SDP need without evicting
 * each other. */
constexpr size_t kMaxText = 96, kMaxSteps = 24, kMaxSets = 12;

struct compiled {
	uint32_t len; /* of text; UINT32_MAX: empty */
	uint32_t nclass;
	char text[kMaxText];
	step steps[kMaxSteps];
	byte_set sets[kMaxSets];
};

constexpr unsigned kWays = 4, kSets = 16;

struct compile_cache {
	compiled slot[kSets][kWays];
	uint8_t victim[kSets]; /* per set: the way to replace next */

	compile_cache() noexcept
	{
		for (auto &set : slot)
			for (compiled &c : set)
				c.len = UINT32_MAX;
		memset(victim, 0, sizeof(victim));
	}
};

thread_local std::unique_ptr<compile_cache> tls_cache;

compile_cache *cache_get() noexcept
{
	if (!tls_cache)
		tls_cache.reset(new (std::nothrow) compile_cache);
	return tls_cache.get();
}

unsigned cache_set(const char *expr, size_t elen) noexcept
{
	const uint64_t h =
		(uint64_t(uintptr_t(expr)) ^ (elen * 0xff51afd7ed558ccdull)) *
		0x9e3779b97f4a7c15ull;
	return unsigned(h >> 60);
}

const compiled *cache_find(compile_cache &cc, const char *expr,
			   size_t elen) noexcept
{
	for (compiled &c : cc.slot[cache_set(expr, elen)])
		if (c.len == elen && !memcmp(c.text, expr, elen))
			return &c;
	return nullptr;
}

/* Keep a compiled expression, if it fits an entry. */
void cache_store(compile_cache &cc, const char *expr, size_t elen,
		 const step *steps, size_t n, const byte_set *sets,
		 size_t nclass) noexcept
{
	if (elen >= kMaxText || n > kMaxSteps || nclass > kMaxSets)
		return;
	const unsigned set = cache_set(expr, elen);
	compiled &c = cc.slot[set][cc.victim[set]];
	cc.victim[set] = uint8_t((cc.victim[set] + 1) % kWays);
	memcpy(c.text, expr, elen);
	memcpy(c.steps, steps, n * sizeof(step));
	memcpy(c.sets, sets, nclass * sizeof(byte_set));
	c.nclass = uint32_t(nclass);
	c.len = uint32_t(elen);
}

} /* namespace */

int regex_vmatch(const char *ptr, size_t len, const char *expr, va_list ap)
{
	if (!ptr || !expr)
		return EINVAL;

	const size_t elen = strlen(expr);
	compile_cache *cc = elen < kMaxText ? cache_get() : nullptr;
	if (cc) {
		if (const compiled *c = cache_find(*cc, expr, elen)) {
			struct pl *args[kMaxSets];
			return match(ptr, len, expr, c->steps, c->sets, args,
				     c->nclass, ap);
		}
	}
	if (elen < kMaxText) {
		step steps[kMaxText];
		byte_set sets[kMaxText];
		struct pl *args[kMaxText];
		size_t nclass = 0;
		const size_t n = compile(expr, steps, sets, &nclass);
		if (cc)
			cache_store(*cc, expr, elen, steps, n, sets, nclass);
		return match(ptr, len, expr, steps, sets, args, nclass, ap);
	}

	/* Long: compiled for this call alone. Every step takes at least one
	 * character of the expression. */
	std::unique_ptr<step[]> steps(new (std::nothrow) step[elen + 1]);
	std::unique_ptr<byte_set[]> sets(new (std::nothrow) byte_set[elen + 1]);
	std::unique_ptr<struct pl *[]> args(
		new (std::nothrow) struct pl *[elen + 1]);
	if (!steps || !sets || !args)
		return ENOMEM;
	size_t nclass = 0;
	(void)compile(expr, steps.get(), sets.get(), &nclass);
	return match(ptr, len, expr, steps.get(), sets.get(), args.get(),
		     nclass, ap);
}

int regex_match(const char *ptr, size_t len, const char *expr, ...)
{
	va_list ap;
	va_start(ap, expr);
	int err = regex_vmatch(ptr, len, expr, ap);
	va_end(ap);
	return err;
}
