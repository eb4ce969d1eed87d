// Test data that anyone can regenerate: splitmix64 from a seed, each output's eight bytes little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarv {

struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    uint64_t z = state += 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
};

// n bytes of splitmix64 from seed: the outputs in order, each little-endian, the last one cut short if need be.
inline std::string pseudoRandomBytes(uint64_t seed, size_t n) {
  SplitMix64 g{seed};
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = g.next();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = char(v >> (8 * k));
  }
  return out;
}

}  // namespace tarv
