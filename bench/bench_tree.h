// Helpers of the benchmark tools for generated trees: reproducible random content (xorshift64) and listing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// The regular files below dir as sorted generic relative paths, leaving out the updater's state directory.
inline std::vector<std::string> listTree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tarv-update") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarv
