// Encoding, decoding and checking the chunk index; an index that fails a check is of no use to anyone, so the
// messages are short and internal.
#include "manifest/chunk_index.h"

#include <cstring>

#include "platform/crypto.h"

namespace tarv {
namespace {

constexpr char kMagic[8] = {'T', 'A', 'R', 'V', 'C', 'D', 'X', '1'};
constexpr size_t kLeafDigestSpan = 4 + kChunkDigestBytes;  // what one chunk adds to a group digest

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t getLE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

void putVarint(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(char((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Reads a LEB128 value of at most 32 bits in its shortest form at pos; false when there is none.
bool getVarint(std::span<const char> b, size_t& pos, uint32_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= b.size()) return false;
    const auto byte = static_cast<unsigned char>(b[pos++]);
    v |= uint64_t(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) {
      if (i > 0 && byte == 0) return false;  // a longer form of a shorter value
      if (v > UINT32_MAX) return false;
      out = uint32_t(v);
      return true;
    }
  }
  return false;
}

uint64_t maxStored(uint64_t length) { return length + length / 4 + 1024; }

// Why a chunk cannot be in an index with these parameters, or nullptr.
const char* chunkProblem(const ChunkerParams& p, const ChunkRecord& c, bool fileLast) {
  if (c.length > p.maxSize || c.length < (fileLast ? 1 : p.minSize)) return "length out of range";
  if (c.stored < 1 || c.stored > maxStored(c.length)) return "stored length out of range";
  return nullptr;
}

ChunkDigest groupDigest(std::span<const ChunkRecord> chunks) {
  std::array<char, kMaxGroupChunks * kLeafDigestSpan> buf;
  size_t n = 0;
  for (const auto& c : chunks) {
    for (int i = 0; i < 4; ++i) buf[n + i] = char((c.length >> (8 * i)) & 0xff);
    std::memcpy(buf.data() + n + 4, c.digest.data(), kChunkDigestBytes);
    n += kLeafDigestSpan;
  }
  return shortDigest(sha256(std::span<const char>(buf.data(), n)));
}

ChunkDigest digestOf(const char* p) {
  ChunkDigest d;
  std::memcpy(d.data(), p, d.size());
  return d;
}

void putDigest(std::string& out, const ChunkDigest& d) {
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

Result<ChunkIndexHeader> decodeHeader(std::span<const char> b) {
  if (b.size() < kChunkIndexHeaderBytes) return fail(Error("chunk index truncated"));
  if (std::memcmp(b.data(), kMagic, sizeof kMagic) != 0) return fail(Error("not a chunk index"));
  const char* p = b.data();
  ChunkIndexHeader h;
  h.params.id = uint8_t(getLE(p + 8, 1));
  if (h.params.id != kGearChunker) return fail(errorf("chunk index of unknown chunker %d", h.params.id));
  if (getLE(p + 9, 1) != kChunkDigestBytes || getLE(p + 10, 2) != 0) return fail(Error("chunk index header damaged"));
  h.params.minSize = uint32_t(getLE(p + 12, 4));
  h.params.avgSize = uint32_t(getLE(p + 16, 4));
  h.params.maxSize = uint32_t(getLE(p + 20, 4));
  if (!validChunkerParams(h.params)) return fail(Error("chunk index parameters out of range"));
  h.groups = uint32_t(getLE(p + 24, 4));
  h.contentSize = getLE(p + 28, 8);
  h.storedSize = getLE(p + 36, 8);
  // Every group holds a chunk, and every chunk but the last holds at least the minimum.
  if (h.contentSize < 1 || h.groups < 1 || h.groups > kMaxChunkIndexGroups ||
      h.groups > (h.contentSize - 1) / h.params.minSize + 1)
    return fail(Error("chunk index group count out of range"));
  return h;
}

}  // namespace

ChunkDigest shortDigest(const std::array<unsigned char, 32>& sha256) {
  ChunkDigest d;
  std::memcpy(d.data(), sha256.data(), d.size());
  return d;
}

ChunkDigest chunkDigest(std::span<const char> content) { return shortDigest(sha256(content)); }

bool endsGroup(const ChunkDigest& d) { return getLE(reinterpret_cast<const char*>(d.data()), 8) % kGroupDivisor == 0; }

std::vector<GroupSum> groupChunks(std::span<const ChunkRecord> chunks) {
  std::vector<GroupSum> out;
  GroupSum g;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (g.chunks == 0) g.firstChunk = i;
    ++g.chunks;
    g.contentBytes += chunks[i].length;
    if (endsGroup(chunks[i].digest) || g.chunks == kMaxGroupChunks || i + 1 == chunks.size()) {
      g.digest = groupDigest(chunks.subspan(g.firstChunk, g.chunks));
      out.push_back(g);
      g = {};
    }
  }
  return out;
}

Result<std::string> encodeChunkIndex(const ChunkerParams& p, std::span<const ChunkRecord> chunks) {
  if (!validChunkerParams(p)) return fail(Error("chunk index parameters out of range"));
  if (chunks.empty()) return fail(Error("chunk index without chunks"));
  for (size_t i = 0; i < chunks.size(); ++i)
    if (const char* why = chunkProblem(p, chunks[i], i + 1 == chunks.size()))
      return fail(errorf("chunk index: chunk %d: %s", i, why));
  const auto groups = groupChunks(chunks);
  if (groups.size() > kMaxChunkIndexGroups) return fail(Error("chunk index group count out of range"));

  std::string top, leaves;
  top.reserve(kChunkIndexHeaderBytes + kChunkGroupEntryBytes * groups.size());
  top.append(kMagic, sizeof kMagic);
  putLE(top, p.id, 1);
  putLE(top, kChunkDigestBytes, 1);
  putLE(top, 0, 2);
  putLE(top, p.minSize, 4);
  putLE(top, p.avgSize, 4);
  putLE(top, p.maxSize, 4);
  putLE(top, groups.size(), 4);
  uint64_t content = 0, stored = 0;
  for (const auto& c : chunks) {
    content += c.length;
    stored += c.stored;
  }
  putLE(top, content, 8);
  putLE(top, stored, 8);
  for (const auto& g : groups) {
    const size_t start = leaves.size();
    uint64_t groupStored = 0;
    for (const auto& c : chunks.subspan(g.firstChunk, g.chunks)) {
      putVarint(leaves, c.length);
      putVarint(leaves, c.stored);
      putDigest(leaves, c.digest);
      groupStored += c.stored;
    }
    const std::span<const char> page(leaves.data() + start, leaves.size() - start);
    putLE(top, g.chunks, 4);
    putLE(top, g.contentBytes, 8);
    putLE(top, groupStored, 8);
    putLE(top, page.size(), 4);
    putDigest(top, g.digest);
    putDigest(top, shortDigest(sha256(page)));
  }
  return top + leaves;
}

Result<uint64_t> chunkIndexTopSize(std::span<const char> header) {
  auto h = decodeHeader(header);
  if (!h) return fail(h.error());
  return kChunkIndexHeaderBytes + kChunkGroupEntryBytes * uint64_t(h->groups);
}

Result<ChunkIndexTop> decodeChunkIndexTop(std::span<const char> bytes) {
  auto h = decodeHeader(bytes);
  if (!h) return fail(h.error());
  ChunkIndexTop top;
  top.header = *h;
  top.topBytes = kChunkIndexHeaderBytes + kChunkGroupEntryBytes * uint64_t(h->groups);
  if (bytes.size() < top.topBytes) return fail(Error("chunk index truncated"));
  const ChunkerParams& p = h->params;
  const uint64_t maxRecord = varintSize(p.maxSize) + varintSize(maxStored(p.maxSize)) + kChunkDigestBytes;
  top.groups.resize(h->groups);
  uint64_t content = 0, stored = 0, leaf = top.topBytes;
  for (size_t g = 0; g < top.groups.size(); ++g) {
    const char* q = bytes.data() + kChunkIndexHeaderBytes + kChunkGroupEntryBytes * g;
    ChunkGroupEntry& e = top.groups[g];
    e.chunks = uint32_t(getLE(q, 4));
    e.contentBytes = getLE(q + 4, 8);
    e.storedBytes = getLE(q + 12, 8);
    e.leafBytes = uint32_t(getLE(q + 20, 4));
    e.digest = digestOf(q + 24);
    e.leafDigest = digestOf(q + 40);
    if (e.chunks < 1 || e.chunks > kMaxGroupChunks)
      return fail(errorf("chunk index group %d: chunk count out of range", g));
    const uint64_t n = e.chunks;
    // Only the file's last chunk may be shorter than the minimum.
    const uint64_t least = g + 1 == top.groups.size() ? (n - 1) * p.minSize + 1 : n * p.minSize;
    if (e.contentBytes < least || e.contentBytes > n * p.maxSize)
      return fail(errorf("chunk index group %d: content bytes out of range", g));
    if (e.storedBytes < n || e.storedBytes > e.contentBytes + e.contentBytes / 4 + 1024 * n)
      return fail(errorf("chunk index group %d: stored bytes out of range", g));
    if (e.leafBytes < n * (2 + kChunkDigestBytes) || e.leafBytes > n * maxRecord)
      return fail(errorf("chunk index group %d: leaf page length out of range", g));
    e.contentOffset = content;
    e.storedOffset = stored;
    e.leafOffset = leaf;
    content += e.contentBytes;
    stored += e.storedBytes;
    leaf += e.leafBytes;
  }
  if (content != h->contentSize) return fail(Error("chunk index content sizes do not add up"));
  if (stored != h->storedSize) return fail(Error("chunk index stored sizes do not add up"));
  top.indexBytes = leaf;
  return top;
}

Result<std::vector<ChunkRecord>> decodeChunkLeaf(const ChunkIndexTop& top, size_t g, std::span<const char> page) {
  if (g >= top.groups.size()) return fail(errorf("chunk index has no group %d", g));
  const ChunkGroupEntry& e = top.groups[g];
  const bool lastGroup = g + 1 == top.groups.size();
  if (page.size() != e.leafBytes) return fail(errorf("chunk index leaf %d: wrong length", g));
  if (shortDigest(sha256(page)) != e.leafDigest) return fail(errorf("chunk index leaf %d damaged", g));
  std::vector<ChunkRecord> out(e.chunks);
  size_t pos = 0;
  uint64_t content = 0, stored = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    ChunkRecord& c = out[k];
    if (!getVarint(page, pos, c.length) || !getVarint(page, pos, c.stored) || page.size() - pos < kChunkDigestBytes)
      return fail(errorf("chunk index leaf %d: chunk %d malformed", g, k));
    c.digest = digestOf(page.data() + pos);
    pos += kChunkDigestBytes;
    const bool groupLast = k + 1 == out.size();
    if (const char* why = chunkProblem(top.header.params, c, lastGroup && groupLast))
      return fail(errorf("chunk index leaf %d: chunk %d: %s", g, k, why));
    // The grouping rule, so that a seed grouped the same way meets the same groups: only a full group and the
    // file's last may end at a chunk whose digest does not end it.
    const bool ends = endsGroup(c.digest);
    if (ends != groupLast && (!groupLast || !(lastGroup || out.size() == kMaxGroupChunks)))
      return fail(errorf("chunk index leaf %d: group ends at the wrong chunk", g));
    content += c.length;
    stored += c.stored;
  }
  if (pos != page.size()) return fail(errorf("chunk index leaf %d: bytes after its chunks", g));
  if (content != e.contentBytes || stored != e.storedBytes)
    return fail(errorf("chunk index leaf %d: sizes do not add up to its group", g));
  if (groupDigest(out) != e.digest) return fail(errorf("chunk index leaf %d: group digest does not match", g));
  return out;
}

Result<ChunkIndex> decodeChunkIndex(std::span<const char> bytes) {
  auto top = decodeChunkIndexTop(bytes);
  if (!top) return fail(top.error());
  if (bytes.size() != top->indexBytes) return fail(Error("chunk index of wrong length"));
  ChunkIndex idx;
  size_t total = 0;
  for (const auto& e : top->groups) total += e.chunks;
  idx.chunks.reserve(total);
  for (size_t g = 0; g < top->groups.size(); ++g) {
    const auto& e = top->groups[g];
    auto leaf = decodeChunkLeaf(*top, g, bytes.subspan(e.leafOffset, e.leafBytes));
    if (!leaf) return fail(leaf.error());
    idx.chunks.insert(idx.chunks.end(), leaf->begin(), leaf->end());
  }
  idx.top = std::move(*top);
  return idx;
}

}  // namespace tarv
