/*
 * Outside text in log lines as libre %H printers: control bytes (below
 * 0x20, and 0x7f) print as \xNN, so that a user name, realm or header
 * value cannot break a line or send escape sequences to a terminal:
 * DEBUG_INFO("user %H\n", cxx::log_esc_pl, &pl). No allocation, nothing
 * thrown.
 */
#pragma once

#include <re.h>
#include <cstring>

namespace cxx
{

inline int log_bytes_print(struct re_printf *pf, const char *s, size_t n)
{
	static const char hex[] = "0123456789abcdef";
	size_t run = 0; /* start of the bytes printed as they are */
	int err = 0;
	for (size_t i = 0; i < n && !err; ++i) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (c >= 0x20 && c != 0x7f)
			continue;
		const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
		if (i > run)
			err = pf->vph(s + run, i - run, pf->arg);
		if (!err)
			err = pf->vph(esc, sizeof(esc), pf->arg);
		run = i + 1;
	}
	if (!err && n > run)
		err = pf->vph(s + run, n - run, pf->arg);
	return err;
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

} /* namespace cxx */
