// Reproducible pseudo-random numbers and incompressible bytes for the benchmarks' generated trees (xorshift64).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarv {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Uniform in [0, 1).
  double unit() { return double(next() >> 11) / double(uint64_t(1) << 53); }
  void fill(char* out, size_t n) {
    for (size_t k = 0; k < n; k += 8) {
      uint64_t v = next();
      std::memcpy(out + k, &v, std::min<size_t>(8, n - k));
    }
  }
};

}  // namespace tarv
