/*
 * The members of an action answer, read the way every action reads them:
 * pure, no state. The dispatcher (call_action.cpp) and the actions share
 * them.
 */
#pragma once

#include <re.h>
#include <cstdint>
#include "cxx/json.h"

/* A number member as a signed 32-bit value, or dflt. */
inline int dict_int(const struct odict *d, const char *key, int dflt)
{
	return static_cast<int>(
		static_cast<int32_t>(cxx::odict_int(d, key, dflt)));
}

/* Whether the member is there and a number. */
inline bool dict_has_number(const struct odict *d, const char *key)
{
	const struct odict_entry *e = odict_lookup(d, key);
	return e && (e->type == ODICT_INT || e->type == ODICT_DOUBLE);
}
