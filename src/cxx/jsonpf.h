/*
 * JSON string escaping as libre %H printers, so that outside text goes
 * into a request format as an argument: re_sdprintf("\"%H\"",
 * cxx::json_pl, &pl). No allocation, nothing thrown.
 */
#pragma once

#include <re.h>
#include <cstring>
#include "escpf.h"

namespace cxx
{

inline int json_bytes_print(struct re_printf *pf, const char *s, size_t n)
{
	return escaped_print(pf, s, n, [](unsigned char c, char *esc) {
		static const char hex[] = "0123456789abcdef";
		esc[0] = '\\';
		switch (c) {
		case '"':
			esc[1] = '"';
			return size_t{2};
		case '\\':
			esc[1] = '\\';
			return size_t{2};
		case '\n':
			esc[1] = 'n';
			return size_t{2};
		case '\r':
			esc[1] = 'r';
			return size_t{2};
		case '\t':
			esc[1] = 't';
			return size_t{2};
		case '\b':
			esc[1] = 'b';
			return size_t{2};
		case '\f':
			esc[1] = 'f';
			return size_t{2};
		default:
			if (c >= 0x20)
				return size_t{0};
			esc[1] = 'u';
			esc[2] = esc[3] = '0';
			esc[4] = hex[c >> 4];
			esc[5] = hex[c & 15];
			return size_t{6};
		}
	});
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
