// Byte-scanning helpers that the JSON readers and writer share: hex digits and the search for the end of a
// plain run of text, eight bytes at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarv::json::detail {

inline int hexValue(std::string_view s) {
  int v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Eight bytes at a time: the top bit of each byte of w that equals c, below 0x20, or at least 0x80. Each mask is
// exact for its lowest set byte (a borrow only runs upward from a byte that is itself set), which is all that
// plainEnd uses.
inline constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80;
inline uint64_t bytesEqual(uint64_t w, char c) {
  const uint64_t v = w ^ (kOnes * static_cast<unsigned char>(c));
  return (v - kOnes) & ~v & kHigh;
}
inline uint64_t bytesControlOrHigh(uint64_t w) { return ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh); }

// The first byte from p on that Stops finds, looked for eight bytes at a time; the last few bytes are tested
// one by one, each repeated over a word.
template <uint64_t (*Stops)(uint64_t)>
const char* plainEnd(const char* p, const char* end) {
  for (uint64_t w; end - p >= 8; p += 8) {
    std::memcpy(&w, p, 8);
    if (const uint64_t found = Stops(w)) {
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(found) / 8;
      break;
    }
  }
  while (p < end && !Stops(kOnes * static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace tarv::json::detail
