// The gear-hash chunker: a fixed table, normalised masks, and a scan that rolls two bytes per step.
#include "base/chunker.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace tarv {
namespace {

constexpr uint64_t kGearSeed = 0x746172762d636463;  // "tarv-cdc"

constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> t{};
  uint64_t s = kGearSeed;
  for (auto& v : t) {
    s += 0x9e3779b97f4a7c15;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    v = z ^ (z >> 31);
  }
  return t;
}

constexpr std::array<uint64_t, 256> kGear = makeGear();

// gear[b] * 2: adding it to 4h gives twice the hash after b, which the doubled mask tests without a shift.
constexpr std::array<uint64_t, 256> kGear2 = [] {
  std::array<uint64_t, 256> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = kGear[i] << 1;
  return t;
}();

// `bits` one bits ending at bit 62; bit 63 stays clear so that the doubled hash loses nothing the mask tests.
constexpr uint64_t topMask(int bits) { return ((uint64_t(1) << bits) - 1) << (63 - bits); }

// Hashes n bytes without testing them.
inline void warm(const unsigned char* p, size_t n, uint64_t& h) {
  uint64_t x = h;
  for (size_t i = 0; i < n; ++i) x = (x << 1) + kGear[p[i]];
  h = x;
}

// Hashes up to n bytes; returns how many bytes end with the first one after which h & mask == 0, or 0 when none
// of the n does (h then holds the hash after all of them).
inline size_t roll(const unsigned char* p, size_t n, uint64_t& h, uint64_t mask) {
  const uint64_t mask2 = mask << 1;
  uint64_t x = h;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    x = (x << 2) + kGear2[p[i]];  // twice the hash after p[i]
    if (!(x & mask2)) return i + 1;
    x += kGear[p[i + 1]];
    if (!(x & mask)) return i + 2;
  }
  if (i < n) {
    x = (x << 1) + kGear[p[i]];
    if (!(x & mask)) return i + 1;
  }
  h = x;
  return 0;
}

}  // namespace

bool validChunkerParams(const ChunkerParams& p) {
  return p.id == kGearChunker && p.minSize >= kChunkerWindow && p.minSize <= p.avgSize && p.avgSize <= p.maxSize &&
         p.maxSize <= kChunkerMaxLimit && std::has_single_bit(p.avgSize);
}

const std::array<uint64_t, 256>& gearTable() { return kGear; }

Chunker::Chunker(const ChunkerParams& p) : p_(p) {
  if (!validChunkerParams(p)) std::abort();
  const int k = std::countr_zero(p.avgSize);
  maskS_ = topMask(k + 2);
  maskL_ = topMask(k - 2);
}

Chunker::Step Chunker::next(std::span<const char> piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const size_t n = piece.size();
  size_t i = 0;
  // Bytes until the chunk's length reaches `end`, within what is left of the piece.
  auto room = [&](uint32_t end) { return std::min<size_t>(n - i, end - len_); };
  auto advance = [&](size_t k) {
    i += k;
    len_ += uint32_t(k);
    offset_ += k;
  };
  auto cut = [&](size_t k) {
    advance(k);
    len_ = 0;
    hash_ = 0;
    return Step{i, true};
  };

  const uint32_t hashFrom = p_.minSize - kChunkerWindow;
  if (len_ < hashFrom) advance(room(hashFrom));
  if (i < n && len_ < p_.minSize - 1) {
    const size_t k = room(p_.minSize - 1);
    warm(p + i, k, hash_);
    advance(k);
  }
  if (i < n && len_ < p_.avgSize - 1) {
    const size_t k = room(p_.avgSize - 1);
    if (size_t c = roll(p + i, k, hash_, maskS_)) return cut(c);
    advance(k);
  }
  if (i < n && len_ < p_.maxSize - 1) {
    const size_t k = room(p_.maxSize - 1);
    if (size_t c = roll(p + i, k, hash_, maskL_)) return cut(c);
    advance(k);
  }
  if (i < n) return cut(1);  // the byte that makes the chunk max long
  return {i, false};
}

void Chunker::feed(std::span<const char> piece, std::vector<uint64_t>& ends) {
  while (!piece.empty()) {
    const Step s = next(piece);
    if (s.cut) ends.push_back(offset_);
    piece = piece.subspan(s.used);
  }
}

std::optional<uint64_t> Chunker::finish() {
  std::optional<uint64_t> end;
  if (len_ > 0) end = offset_;
  len_ = 0;
  hash_ = 0;
  offset_ = 0;
  return end;
}

std::vector<uint64_t> chunkEnds(std::span<const char> data, const ChunkerParams& p) {
  Chunker c(p);
  std::vector<uint64_t> ends;
  c.feed(data, ends);
  if (auto e = c.finish()) ends.push_back(*e);
  return ends;
}

}  // namespace tarv
