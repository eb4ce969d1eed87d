// UTF-8 decoding and encoding, simple Unicode lowercase and uppercase, printable characters.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarv {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the first character of s: {rune, bytes used}; an invalid byte gives {kInvalidRune, 1}.
std::pair<char32_t, size_t> decodeUTF8(std::string_view s);
void appendUTF8(std::string& out, char32_t r);
// Writes r's UTF-8 bytes (U+FFFD's for a surrogate or a value beyond U+10FFFF) to out; returns how many.
size_t encodeUTF8(char32_t r, char out[4]);
// Replaces every invalid byte with U+FFFD; returns true when anything was replaced.
bool sanitizeUTF8(std::string& s);
bool isValidUTF8(std::string_view s);

char32_t simpleLower(char32_t r);
// The simple lowercase of every character; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
char32_t simpleUpper(char32_t r);
// The simple uppercase of every character (how NTFS compares names); invalid bytes become U+FFFD.
std::string toUpper(std::string_view s);
// Whether a character prints as itself in quoted text (letters, marks, numbers, punctuation, symbols, space).
bool isPrintable(char32_t r);

}  // namespace tarv
