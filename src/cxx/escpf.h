/*
 * The loop shared by the escaping printers (jsonpf.h, log_esc.h): bytes
 * that need no escape go out in runs, each other byte as the text its
 * escaper writes. No allocation, nothing thrown.
 */
#pragma once

#include <re.h>
#include <cstddef>

namespace cxx
{

/* escape(c, buf) writes the escape of byte c to buf (8 bytes) and returns
 * its length, or 0 when c goes out as it is. */
template <typename Escape>
inline int escaped_print(struct re_printf *pf, const char *s, size_t n,
			 Escape escape)
{
	size_t run = 0; /* start of the bytes that need no escaping */
	int err = 0;
	for (size_t i = 0; i < n && !err; ++i) {
		char esc[8];
		size_t el = escape(static_cast<unsigned char>(s[i]), esc);
		if (!el)
			continue;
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

} /* namespace cxx */
