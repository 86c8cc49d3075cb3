/*
 * libre's pattern matcher (re_regex) without its cost. libre parses every
 * SIP message, URI, Via, digest and SDP line with re_regex, which reads
 * its expression again at every start position it tries and looks up
 * each character's case through the locale; on a busy switch that was a
 * seventh of the SIP thread. regex_vmatch reads the expression once,
 * turns each character class into a 256-bit set and then tries the start
 * positions as libre does: the same greedy classes without backtracking,
 * the same quote and escape rules of "[~...]", the same results written
 * to the same pl arguments (those of a failed attempt included) and the
 * same error codes. Case is folded for ASCII only, as in the C locale the
 * switch runs in. libre_hooks.cpp installs it as re_regex; the unit tests
 * and the fuzz target compare it with libre's own.
 */
#pragma once

#include <cstdarg>
#include <cstddef>

int regex_vmatch(const char *ptr, size_t len, const char *expr, va_list ap);
int regex_match(const char *ptr, size_t len, const char *expr, ...);
