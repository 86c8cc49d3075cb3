/* Strict JSON object decoding and config lookups over libre's odict. */
#pragma once

#include <re.h>
#include "jsonpf.h"
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace cxx
{

enum { JSON_HASH_SIZE = 32, JSON_MAX_DEPTH = 8 };

/*
 * libre's decoder accepts "hello", "" or trailing garbage with a zero result,
 * so the text must be a braced object before it is handed over.
 * Returns 0, EINVAL for no text, EBADMSG for anything that is no object.
 */
inline int json_decode_object(struct odict **op, const char *text, size_t len)
{
	if (!op)
		return EINVAL;
	*op = nullptr;
	if (!text)
		return EINVAL;
	size_t b = 0, e = len;
	while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
		++b;
	while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
		--e;
	if (e - b < 2 || text[b] != '{' || text[e - 1] != '}')
		return EBADMSG;
	struct odict *o = nullptr;
	int err = json_decode_odict(&o, JSON_HASH_SIZE, text + b, e - b,
				    JSON_MAX_DEPTH);
	if (err) {
		mem_deref(o);
		return err;
	}
	*op = o;
	return 0;
}

inline int json_decode_object(struct odict **op, const char *text)
{
	return json_decode_object(op, text, text ? std::strlen(text) : 0);
}

/* Whether a double truncates to a long long (2^63 itself does not). */
inline bool dbl_fits_ll(double d)
{
	return d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

/*
 * A number member as a signed integer (doubles truncated); dflt otherwise,
 * also for a double beyond the range of long long.
 */
inline long long odict_int(const struct odict *o, const char *key,
			   long long dflt)
{
	const struct odict_entry *e = o ? odict_lookup(o, key) : nullptr;
	if (!e)
		return dflt;
	if (e->type == ODICT_INT)
		return e->u.integer;
	if (e->type == ODICT_DOUBLE) {
		/* Converting a double beyond the range is undefined: such
		 * numbers (1e300, inf) count as the nearest end, nan as no
		 * number. */
		const double d = e->u.dbl;
		if (d != d)
			return dflt;
		if (d >= 9223372036854775807.0)
			return LLONG_MAX;
		if (d <= -9223372036854775808.0)
			return LLONG_MIN;
		return static_cast<long long>(d);
	}
	return dflt;
}

/*
 * A number member that holds an integer within min ... max: 0 and *vp;
 * ENOENT when absent; EINVAL for no number or a fraction; ERANGE outside
 * the range, with *vp set to the nearer bound for callers that clamp.
 */
inline int odict_int_range(const struct odict *o, const char *key,
			   long long min, long long max, long long *vp)
{
	const struct odict_entry *e = o ? odict_lookup(o, key) : nullptr;
	if (!e)
		return ENOENT;
	long long v;
	if (e->type == ODICT_INT) {
		v = e->u.integer;
	} else if (e->type == ODICT_DOUBLE) {
		double d = e->u.dbl;
		if (std::isnan(d))
			return EINVAL;
		if (!dbl_fits_ll(d)) {
			*vp = d < 0 ? min : max;
			return ERANGE;
		}
		if (std::trunc(d) != d)
			return EINVAL;
		v = static_cast<long long>(d);
	} else {
		return EINVAL;
	}
	if (v < min || v > max) {
		*vp = v < min ? min : max;
		return ERANGE;
	}
	*vp = v;
	return 0;
}

/* A string member, or nullptr when absent or not a string. */
inline const char *odict_str(const struct odict *o, const char *key)
{
	const struct odict_entry *e = o ? odict_lookup(o, key) : nullptr;
	return e && e->type == ODICT_STRING ? e->u.str : nullptr;
}

/* Append s to out, escaped for use inside a JSON string. */
inline void json_escape(std::string &out, const char *s, size_t n)
{
	struct re_printf pf = {
		[](const char *p, size_t size, void *arg) -> int {
			static_cast<std::string *>(arg)->append(p, size);
			return 0;
		},
		&out};
	json_bytes_print(&pf, s, n);
}

} /* namespace cxx */
