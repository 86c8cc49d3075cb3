/*
 * Outside text in log lines, as libre %H printers: control bytes and DEL
 * become \xNN (and a backslash \\), so that a header or a URI cannot end
 * a log line early, forge another one or send escape sequences to a
 * terminal. re_printf("%H", cxx::log_esc, str). No allocation.
 */
#pragma once

#include <re.h>
#include <cstring>
#include "escpf.h"

namespace cxx
{

/* With quote, '"' becomes \" as well: text between quotes in a line
 * that a pattern matches cannot end early and bring a forged rest. */
inline int log_bytes_print(struct re_printf *pf, const char *s, size_t n,
			   bool quote = false)
{
	return escaped_print(pf, s, n, [quote](unsigned char c, char *esc) {
		static const char hex[] = "0123456789abcdef";
		if (c >= 0x20 && c != 0x7f && c != '\\' &&
		    !(quote && c == '"'))
			return size_t{0};
		esc[0] = '\\';
		if (c == '\\' || c == '"') {
			esc[1] = static_cast<char>(c);
			return size_t{2};
		}
		esc[1] = 'x';
		esc[2] = hex[c >> 4];
		esc[3] = hex[c & 15];
		return size_t{4};
	});
}

/* %H printer of a C string (NULL prints nothing). */
inline int log_esc(struct re_printf *pf, void *arg)
{
	auto *s = static_cast<const char *>(arg);
	return s ? log_bytes_print(pf, s, std::strlen(s)) : 0;
}

/* %H printer of a struct pl (NULL or unset prints nothing). */
inline int log_esc_pl(struct re_printf *pf, void *arg)
{
	auto *pl = static_cast<const struct pl *>(arg);
	return pl && pl->p ? log_bytes_print(pf, pl->p, pl->l) : 0;
}

/* %H printer of a struct pl for inside double quotes (log_esc_pl, and
 * '"' as \"). */
inline int log_quoted_pl(struct re_printf *pf, void *arg)
{
	auto *pl = static_cast<const struct pl *>(arg);
	return pl && pl->p ? log_bytes_print(pf, pl->p, pl->l, true) : 0;
}

} /* namespace cxx */
