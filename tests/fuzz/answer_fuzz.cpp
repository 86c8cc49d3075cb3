/*
 * A script's answer text as the runner decodes it for the answer handler:
 * only a JSON object is taken, and what comes out is a dictionary whose
 * members the handlers read with the usual look-ups, nested as deep as the
 * decoder allows.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "cxx/json.h"
#include "script/luacall.h"

static void walk(const struct odict *o, int depth)
{
	if (depth > 16)
		abort();
	for (struct le *le = o->lst.head; le; le = le->next) {
		auto *e = static_cast<const struct odict_entry *>(le->data);
		if (!e->key || odict_lookup(o, e->key) == nullptr)
			abort();
		(void)cxx::odict_int(o, e->key, 0);
		(void)cxx::odict_str(o, e->key);
		if (e->type == ODICT_OBJECT || e->type == ODICT_ARRAY)
			walk(e->u.odict, depth + 1);
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	struct odict *dict = nullptr;
	int err = luacall_answer_decode(&dict, text.c_str());
	if (err) {
		if (dict)
			abort();
		return 0;
	}
	if (!dict)
		abort();
	walk(dict, 0);
	mem_deref(dict);
	return 0;
}
