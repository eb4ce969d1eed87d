// Content-defined chunking: a FastCDC gear-hash chunker that cuts a stream where its content says, not where
// its offsets do, so an insertion moves only the cuts next to it.
//
// Chunker 1, the only one so far (the rule below with the table of gearTable()):
//   - gear[i] is the (i+1)-th output of splitmix64 seeded with 0x746172762d636463 ("tarv-cdc" read big-endian),
//     so the table, and with it every cut point, is the same in every build and release.
//   - A chunk starts where the one before it ended. Let L be its length after each of its bytes b. The hash h
//     starts at 0 and takes every byte whose L is above min - 64: h = 2h + gear[b] mod 2^64, so by L = min it has
//     seen a full 64-byte window and bytes before that are skipped unread.
//   - With k = log2(avg), maskS is bits 62 down to 61 - k (k + 2 bits) and maskL bits 62 down to 65 - k (k - 2
//     bits): high bits, which depend on the whole window. The chunk ends after the first byte with L >= min where
//     h & mask == 0, mask being maskS while L < avg and maskL from there on; at L = max it ends anyway. The end of
//     the stream ends the last chunk.
// Changing the table, the masks or this rule moves cut points: that is a new chunker id, never a change to 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarv {

inline constexpr uint8_t kGearChunker = 1;
// Bytes the hash has seen when the first cut becomes possible.
inline constexpr uint32_t kChunkerWindow = 64;
// The largest maximum chunk size any parameters may ask for.
inline constexpr uint32_t kChunkerMaxLimit = 16u << 20;

struct ChunkerParams {
  uint8_t id = kGearChunker;
  uint32_t minSize = 16u << 10;
  uint32_t avgSize = 64u << 10;
  uint32_t maxSize = 256u << 10;
  bool operator==(const ChunkerParams&) const = default;
};

// A known id and 64 <= min <= avg <= max <= kChunkerMaxLimit, avg a power of two.
bool validChunkerParams(const ChunkerParams& p);

// The 256 gear values of chunker 1.
const std::array<uint64_t, 256>& gearTable();

// Cuts a stream fed in pieces of any size; the cuts are the same however the stream is split.
class Chunker {
 public:
  // p must satisfy validChunkerParams (the program stops otherwise).
  explicit Chunker(const ChunkerParams& p = {});

  struct Step {
    size_t used = 0;   // bytes of the piece that belong to the current chunk
    bool cut = false;  // the chunk ends after them
  };
  // Reads the next piece of the stream up to the end of the current chunk. Bytes past `used` were not read:
  // pass them again, they belong to the following chunks.
  Step next(std::span<const char> piece);
  // Reads the whole piece, appending the stream offset of every chunk end in it to ends.
  void feed(std::span<const char> piece, std::vector<uint64_t>& ends);
  // Ends the stream: the end of its last chunk, or nothing when no byte followed the last cut. The chunker is
  // then ready for a new stream.
  std::optional<uint64_t> finish();
  // Bytes of the stream read so far.
  uint64_t offset() const { return offset_; }

 private:
  ChunkerParams p_;
  uint64_t maskS_, maskL_;
  uint64_t hash_ = 0;
  uint32_t len_ = 0;  // of the current chunk so far
  uint64_t offset_ = 0;
};

// The end offset of every chunk of data, the last one data.size() (none for empty data).
std::vector<uint64_t> chunkEnds(std::span<const char> data, const ChunkerParams& p = {});

}  // namespace tarv
