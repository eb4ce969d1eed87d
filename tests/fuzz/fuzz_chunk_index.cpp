// Fuzz target: chunk index decoding and the chunker on arbitrary bytes.
//
// An index that decodes is the only encoding of what it holds (encoding its chunks gives back the same bytes),
// every decoder stays within the input, and the chunker cuts the input the same way whether it comes whole or
// in two pieces, within its size limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/chunker.h"
#include "manifest/chunk_index.h"

namespace {

using namespace tarv;

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzzIndex(std::span<const char> in) {
  auto whole = decodeChunkIndex(in);
  if (whole) {
    auto again = encodeChunkIndex(whole->top.header.params, whole->chunks);
    check(again.has_value() && std::string_view(*again) == std::string_view(in.data(), in.size()));
  }
  auto topSize = chunkIndexTopSize(in);
  auto top = decodeChunkIndexTop(in);
  check(!top || (topSize && *topSize == top->topBytes && top->topBytes <= in.size()));
  if (!top) return;
  // Leaf pages where the top puts them, as far as the input reaches.
  for (size_t g = 0; g < top->groups.size(); ++g) {
    const auto& e = top->groups[g];
    if (e.leafOffset + e.leafBytes > in.size()) break;
    auto leaf = decodeChunkLeaf(*top, g, in.subspan(e.leafOffset, e.leafBytes));
    check(!leaf || leaf->size() == e.chunks);
  }
}

void fuzzChunker(std::span<const char> in) {
  const ChunkerParams p{kGearChunker, 64, 256, 1024};
  const auto ends = chunkEnds(in, p);
  uint64_t start = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    const uint64_t len = ends[i] - start;
    check(len >= 1 && len <= p.maxSize && (i + 1 == ends.size() || len >= p.minSize));
    start = ends[i];
  }
  check(start == in.size());
  Chunker c(p);
  std::vector<uint64_t> split;
  const size_t at = in.empty() ? 0 : static_cast<unsigned char>(in[0]) * in.size() / 256;
  c.feed(in.first(at), split);
  c.feed(in.subspan(at), split);
  if (auto e = c.finish()) split.push_back(*e);
  check(split == ends);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const char> in(reinterpret_cast<const char*>(data), size);
  fuzzIndex(in);
  fuzzChunker(in);
  return 0;
}
