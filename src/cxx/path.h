/* File names made from text that scripts and peers choose. */
#pragma once

#include <string>
#include <string_view>

namespace cxx
{

/* One path component made from a call id: no separators, no control bytes
 * and never "." or "..", so it cannot climb out of its directory. */
inline std::string safe_name(const char *id)
{
	const std::string_view in = id ? id : "";
	std::string s;
	if (in.empty() || in == "." || in == "..")
		s.push_back('_');
	for (char ch : in) {
		const bool bad = ch == '/' || ch == '\\' ||
				 static_cast<unsigned char>(ch) < 0x20;
		s.push_back(bad ? '_' : ch);
	}
	return s;
}

} /* namespace cxx */
