// ASCII tests and case mapping shared by the path policy and PathSet, which take the usual all-ASCII path
// without the Unicode tables.
#pragma once

#include <algorithm>
#include <string_view>

namespace tarv::detail {

inline bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

}  // namespace tarv::detail
