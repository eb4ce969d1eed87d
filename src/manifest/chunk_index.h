// The chunk index of a big file: its content-defined chunks, grouped, as one binary object of the store, so that
// an updater holding an older copy (the seed) can tell which chunks it already has.
//
// Digests are the first 16 bytes of a SHA-256:
//   chunk digest       of the chunk's content;
//   group digest       of, for each chunk of the group in order, its content length (u32 little-endian) and its
//                      chunk digest: stored lengths stay out, so a seed, which has no stored form, yields it too;
//   leaf page digest   of the leaf page's bytes.
//
// Groups: a chunk ends its group when the first 8 bytes of its digest, read as a little-endian u64, are divisible
// by 64 (about 64 chunks a group), or when the group holds 256 chunks; the file's last chunk ends the last group.
// The rule looks at content only, so an insertion changes just the groups around it.
//
// Object layout, integers little-endian:
//   header, 44 bytes
//      0  "TARVCDX1"
//      8  u8   chunker id
//      9  u8   digest bytes (16)
//     10  u16  reserved, 0
//     12  u32  minimum, 16 u32 average, 20 u32 maximum chunk size
//     24  u32  group count
//     28  u64  content size: the file's length
//     36  u64  stored size: the length of the file's object in the store
//   top level: one 56-byte entry per group, in file order
//      0  u32  chunk count
//      4  u64  content bytes
//     12  u64  stored bytes
//     20  u32  leaf page length
//     24  16   group digest
//     40  16   leaf page digest
//   leaf pages, back to back in group order; per chunk:
//          LEB128 content length, LEB128 stored length (shortest form), 16-byte chunk digest
// "Top" is the header and the top level: 44 + 56 * group count bytes.
//
// A chunk's stored length is what it occupies in the stored object: its length for a raw object, its gzip
// member's length for a gz object written one member per chunk. Every chunk but the file's last is between the
// minimum and the maximum long, the last 1 to maximum bytes; a stored length is 1 to
// length + length / 4 + 1024 bytes, room for any gzip member.
//
// The checks here make the index consistent with itself; whether its content and stored sizes are those of the
// file's manifest entry is the caller's to compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/chunker.h"
#include "base/error.h"

namespace tarv {

inline constexpr size_t kChunkDigestBytes = 16;
using ChunkDigest = std::array<unsigned char, kChunkDigestBytes>;

inline constexpr size_t kChunkIndexHeaderBytes = 44;
inline constexpr size_t kChunkGroupEntryBytes = 56;
inline constexpr uint32_t kGroupDivisor = 64;
inline constexpr uint32_t kMaxGroupChunks = 256;
// Bounds the top level (56 MiB) whatever a header claims; 2^20 groups are about 4 TiB of 64 KiB chunks.
inline constexpr uint32_t kMaxChunkIndexGroups = 1u << 20;

// The first 16 bytes of a SHA-256.
ChunkDigest shortDigest(const std::array<unsigned char, 32>& sha256);
// The digest of one chunk's content.
ChunkDigest chunkDigest(std::span<const char> content);
// True when a chunk with this digest ends its group.
bool endsGroup(const ChunkDigest& d);

struct ChunkRecord {
  uint32_t length = 0;
  uint32_t stored = 0;  // ignored where only content matters (groupChunks)
  ChunkDigest digest{};
  bool operator==(const ChunkRecord&) const = default;
};

// One group of a list of chunks.
struct GroupSum {
  size_t firstChunk = 0;
  uint32_t chunks = 0;
  uint64_t contentBytes = 0;
  ChunkDigest digest{};
  bool operator==(const GroupSum&) const = default;
};
// The groups of chunks under the grouping rule, with their group digests; what a seed's chunks are compared by.
std::vector<GroupSum> groupChunks(std::span<const ChunkRecord> chunks);

// The index object of a file cut into chunks (in file order) with p.
Result<std::string> encodeChunkIndex(const ChunkerParams& p, std::span<const ChunkRecord> chunks);

struct ChunkIndexHeader {
  ChunkerParams params;
  uint32_t groups = 0;
  uint64_t contentSize = 0;
  uint64_t storedSize = 0;
};

struct ChunkGroupEntry {
  uint32_t chunks = 0;
  uint64_t contentBytes = 0;
  uint64_t storedBytes = 0;
  uint32_t leafBytes = 0;
  ChunkDigest digest{};
  ChunkDigest leafDigest{};
  // Not stored; summed from the entries before it: where the group starts in the file, in the stored object and
  // (its leaf page) in the index object.
  uint64_t contentOffset = 0;
  uint64_t storedOffset = 0;
  uint64_t leafOffset = 0;
};

struct ChunkIndexTop {
  ChunkIndexHeader header;
  std::vector<ChunkGroupEntry> groups;
  uint64_t topBytes = 0;    // header and top level
  uint64_t indexBytes = 0;  // the whole object: the top and every leaf page
};

// The length of the top, from the first kChunkIndexHeaderBytes bytes of an index (more are ignored) whose
// header passes its checks.
Result<uint64_t> chunkIndexTopSize(std::span<const char> header);
// Decodes and checks the top; bytes begin with it, anything after it is ignored.
Result<ChunkIndexTop> decodeChunkIndexTop(std::span<const char> bytes);
// Decodes and checks the leaf page of group g of a checked top: page is exactly that page's bytes.
Result<std::vector<ChunkRecord>> decodeChunkLeaf(const ChunkIndexTop& top, size_t g, std::span<const char> page);

struct ChunkIndex {
  ChunkIndexTop top;
  std::vector<ChunkRecord> chunks;
};
// Decodes and checks a whole index object, every leaf page included; bytes must be exactly the object.
Result<ChunkIndex> decodeChunkIndex(std::span<const char> bytes);

}  // namespace tarv
