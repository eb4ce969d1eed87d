// Copying streams, and the per-thread scratch buffers.
#include "base/reader.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/thread_data.h"

namespace tarv {

Result<int64_t> copy(Reader& from, const ByteSink& to, std::span<char> buf, int64_t limit) {
  int64_t copied = 0;
  while (copied < limit) {
    std::span<char> chunk = buf.first(size_t(std::min<int64_t>(int64_t(buf.size()), limit - copied)));
    auto n = from.read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = to(chunk.first(*n)); !st) return fail(st.error());
    copied += int64_t(*n);
  }
  return copied;
}

std::span<char> scratchBuffer(Scratch which) {
  // Large enough that a read or write costs next to nothing beside what it moves; small enough that the download
  // and hashing workers' buffers stay a few megabytes in all.
  constexpr size_t kSize = size_t(256) << 10;
  std::unique_ptr<char[]>& b = threadData<std::array<std::unique_ptr<char[]>, 2>>()[which == Scratch::copy ? 0 : 1];
  if (!b) b = std::make_unique_for_overwrite<char[]>(kSize);
  return {b.get(), kSize};
}

}  // namespace tarv
