/*
 * JSON string escaping as libre %H printers, so that outside text goes
 * into a request format as an argument: re_sdprintf("\"%H\"",
 * cxx::json_pl, &pl). No allocation, nothing thrown.
 */
#pragma once

#include <re.h>
#include <cstring>

namespace cxx
{

inline int json_bytes_print(struct re_printf *pf, const char *s, size_t n)
{
	static const char hex[] = "0123456789abcdef";
	size_t run = 0; /* start of the bytes that need no escaping */
	int err = 0;
	for (size_t i = 0; i < n && !err; ++i) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		char esc[7];
		size_t el = 2;
		esc[0] = '\\';
		switch (c) {
		case '"':
			esc[1] = '"';
			break;
		case '\\':
			esc[1] = '\\';
			break;
		case '\n':
			esc[1] = 'n';
			break;
		case '\r':
			esc[1] = 'r';
			break;
		case '\t':
			esc[1] = 't';
			break;
		case '\b':
			esc[1] = 'b';
			break;
		case '\f':
			esc[1] = 'f';
			break;
		default:
			if (c >= 0x20)
				continue;
			std::memcpy(esc + 1, "u00", 3);
			esc[4] = hex[c >> 4];
			esc[5] = hex[c & 15];
			el = 6;
		}
		if (i > run)
			err = pf->vph(s + run, i - run, pf->arg);
		if (!err)
			err = pf->vph(esc, el, pf->arg);
		run = i + 1;
	}
	if (!err && n > run)
		err = pf->vph(s + run, n - run, pf->arg);
	return err;
}

/* %H printer of a struct pl (NULL or unset prints nothing). */
inline int json_pl(struct re_printf *pf, void *arg)
{
	auto *pl = static_cast<const struct pl *>(arg);
	return pl && pl->p ? json_bytes_print(pf, pl->p, pl->l) : 0;
}

/* %H printer of a C string (NULL prints nothing). */
inline int json_str(struct re_printf *pf, void *arg)
{
	auto *s = static_cast<const char *>(arg);
	return s ? json_bytes_print(pf, s, std::strlen(s)) : 0;
}

} /* namespace cxx */
