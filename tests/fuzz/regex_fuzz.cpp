/*
 * The switch's pattern matcher against libre's: an input is an expression,
 * a NUL byte and the text to match. Both must give the same code and
 * write the same results.
 */
#include <re.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "sip/libre_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *text = reinterpret_cast<const char *>(data);
	const void *nul = memchr(data, 0, size);
	if (!nul)
		return 0;
	const std::string expr(text, static_cast<const char *>(nul) - text);
	const size_t off = expr.size() + 1;
	/* Twelve results at most; every class takes a '['. */
	size_t classes = 0;
	for (char c : expr)
		classes += c == '[';
	if (classes > 12)
		return 0;
	/* A copy of its own, so that reading past it is caught. */
	const size_t len = size - off;
	char *in = static_cast<char *>(malloc(len ? len : 1));
	if (!in)
		return 0;
	memcpy(in, text + off, len);

	struct pl a[12], b[12];
	for (int i = 0; i < 12; i++)
		a[i] = b[i] = pl{nullptr, 777};
	int ea = re_regex(in, len, expr.c_str(), &a[0], &a[1], &a[2], &a[3],
			  &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
			  &a[11]);
	int eb = regex_match(in, len, expr.c_str(), &b[0], &b[1], &b[2],
			     &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9],
			     &b[10], &b[11]);
	if (ea != eb)
		abort();
	for (int i = 0; i < 12; i++)
		if (a[i].p != b[i].p || a[i].l != b[i].l)
			abort();
	free(in);
	return 0;
}
