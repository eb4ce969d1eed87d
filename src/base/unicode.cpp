// UTF-8 and the simple lowercase and uppercase mappings, from generated tables of runs.
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>

namespace tarv {

namespace {

struct CaseRun {
  uint32_t first, last;
  int32_t delta;
  uint32_t stride;
};

constexpr CaseRun kLowerRuns[] = {
#include "base/lower_table.inc"
};

constexpr CaseRun kUpperRuns[] = {
#include "base/upper_table.inc"
};

template <size_t N>
char32_t mapRune(const CaseRun (&runs)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(runs), std::end(runs), r,
                             [](char32_t v, const CaseRun& run) { return v < run.first; });
  if (it == std::begin(runs)) return r;
  const CaseRun& run = *--it;
  if (r > run.last || (r - run.first) % run.stride != 0) return r;
  return char32_t(int32_t(r) + run.delta);
}

// Maps every character; ASCII directly, invalid bytes to U+FFFD.
template <char32_t (*map)(char32_t)>
std::string mapString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += char(map(c));
      ++i;
      continue;
    }
    auto [r, n] = decodeUTF8(s.substr(i));
    appendUTF8(out, r == kInvalidRune ? char32_t(0xFFFD) : map(r));
    i += n;
  }
  return out;
}

}  // namespace

std::pair<char32_t, size_t> decodeUTF8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {kInvalidRune, 0};
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, r = c & 0x07, min = 0x10000;
  else
    return {kInvalidRune, 1};
  if (s.size() < n) return {kInvalidRune, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kInvalidRune, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalidRune, 1};
  return {r, n};
}

size_t encodeUTF8(char32_t r, char out[4]) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out[0] = char(r);
    return 1;
  }
  size_t n;
  if (r < 0x800) {
    out[0] = char(0xC0 | (r >> 6));
    n = 2;
  } else if (r < 0x10000) {
    out[0] = char(0xE0 | (r >> 12));
    n = 3;
  } else {
    out[0] = char(0xF0 | (r >> 18));
    n = 4;
  }
  for (size_t i = n - 1; i > 0; --i, r >>= 6) out[i] = char(0x80 | (r & 0x3F));
  return n;
}

void appendUTF8(std::string& out, char32_t r) {
  char b[4];
  out.append(b, encodeUTF8(r, b));
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = decodeUTF8(s.substr(i));
    if (r == kInvalidRune) return false;
    i += n;
  }
  return true;
}

bool sanitizeUTF8(std::string& s) {
  if (isValidUTF8(s)) return false;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeUTF8(std::string_view(s).substr(i));
    if (r == kInvalidRune)
      appendUTF8(out, 0xFFFD);
    else
      out.append(s, i, n);
    i += n;
  }
  s = std::move(out);
  return true;
}

char32_t simpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return mapRune(kLowerRuns, r);
}

char32_t simpleUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return mapRune(kUpperRuns, r);
}

std::string toLower(std::string_view s) { return mapString<simpleLower>(s); }

std::string toUpper(std::string_view s) { return mapString<simpleUpper>(s); }

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if (r == 0x61C || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;                              // private use
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  if (r >= 0xF0000) return false;                                            // private use planes
  return r <= 0x10FFFF;
}

}  // namespace tarv
