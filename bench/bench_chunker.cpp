// Benchmarks of the content-defined chunker and the chunk index, on pseudo-random (incompressible) bytes.
//
//   bench_chunker [benchmark flags]
//     BM_ChunkerFeed      the chunker alone, fed 1 MiB pieces of a 64 MiB buffer (MB/s)
//     BM_GearLookups      for scale: one gear-table load for every byte and nothing else, summed (MB/s)
//     BM_ChunkerDigest    chunker and chunk digests, what cutting a seed costs (MB/s)
//     BM_IndexOf1GiB      cuts and digests 1 GiB streamed through a 1 MiB buffer, encodes its index and reports
//                         its size (counters: chunks, groups, index_bytes, top_bytes, index_ppm of the content)
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/chunker.h"
#include "manifest/chunk_index.h"
#include "platform/crypto.h"

namespace tarv {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

// splitmix64 from seed, each output's bytes little-endian.
struct Bytes {
  uint64_t s;
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      s += 0x9e3779b97f4a7c15;
      uint64_t z = s;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      z ^= z >> 31;
      for (size_t k = 0; k < 8 && i + k < n; ++k) p[i + k] = char(z >> (8 * k));
    }
  }
};

const std::string& buffer64() {
  static const std::string b = [] {
    std::string s(64 * kMiB, '\0');
    Bytes{1}.fill(s.data(), s.size());
    return s;
  }();
  return b;
}

void BM_ChunkerFeed(benchmark::State& state) {
  const std::string& data = buffer64();
  std::vector<uint64_t> ends;
  for (auto _ : state) {
    Chunker c;
    ends.clear();
    for (size_t off = 0; off < data.size(); off += kMiB) c.feed(std::span(data).subspan(off, kMiB), ends);
    benchmark::DoNotOptimize(c.finish());
    benchmark::DoNotOptimize(ends.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["chunks"] = double(ends.size() + 1);
}
BENCHMARK(BM_ChunkerFeed)->Unit(benchmark::kMillisecond);

void BM_GearLookups(benchmark::State& state) {
  const std::string& data = buffer64();
  const auto& gear = gearTable();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (auto _ : state) {
    uint64_t a = 0, b = 0;
    for (size_t i = 0; i + 2 <= data.size(); i += 2) {
      a += gear[p[i]];
      b += gear[p[i + 1]];
    }
    benchmark::DoNotOptimize(a + b);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_GearLookups)->Unit(benchmark::kMillisecond);

// Cuts a stream of 1 MiB pieces and digests every chunk on the way, as a seed or a published file is read.
struct Cutter {
  Chunker c;
  std::optional<Sha256> h;
  uint32_t len = 0;
  std::vector<ChunkRecord> chunks;
  void end() {
    chunks.push_back({len, len, shortDigest(h->digest())});
    h.reset();
    len = 0;
  }
  void feed(std::span<const char> piece) {
    while (!piece.empty()) {
      const auto s = c.next(piece);
      if (!h) h.emplace();
      h->update(piece.first(s.used));
      len += uint32_t(s.used);
      if (s.cut) end();
      piece = piece.subspan(s.used);
    }
  }
  void finish() {
    if (c.finish()) end();
  }
};

void BM_ChunkerDigest(benchmark::State& state) {
  const std::string& data = buffer64();
  size_t n = 0;
  for (auto _ : state) {
    Cutter cut;
    for (size_t off = 0; off < data.size(); off += kMiB) cut.feed(std::span(data).subspan(off, kMiB));
    cut.finish();
    n = cut.chunks.size();
    benchmark::DoNotOptimize(cut.chunks.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["chunks"] = double(n);
}
BENCHMARK(BM_ChunkerDigest)->Unit(benchmark::kMillisecond);

void BM_IndexOf1GiB(benchmark::State& state) {
  const size_t total = 1024 * kMiB;
  std::string buf(kMiB, '\0');
  for (auto _ : state) {
    Bytes gen{7};
    Cutter cut;
    for (size_t off = 0; off < total; off += kMiB) {
      gen.fill(buf.data(), buf.size());
      cut.feed(buf);
    }
    cut.finish();
    auto idx = encodeChunkIndex({}, cut.chunks);
    if (!idx) {
      state.SkipWithError(idx.error().message().c_str());
      return;
    }
    auto top = decodeChunkIndexTop(*idx);
    if (!top) {
      state.SkipWithError(top.error().message().c_str());
      return;
    }
    state.counters["chunks"] = double(cut.chunks.size());
    state.counters["groups"] = double(top->groups.size());
    state.counters["index_bytes"] = double(idx->size());
    state.counters["top_bytes"] = double(top->topBytes);
    state.counters["index_ppm"] = 1e6 * double(idx->size()) / double(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_IndexOf1GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarv

BENCHMARK_MAIN();
