// The chunk index: its documented layout and pinned bytes, the grouping rule, groups that survive an insertion,
// and damaged or hostile indexes refused.
#include "manifest/chunk_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/crypto.h"
#include "support/pseudo_random.h"

namespace tarv {
namespace {

// Cuts pseudo-random data into chunks, or makes chunks by hand with chosen digests, encodes them
// into an index and checks what the decoder gives back or refuses. The expected bytes are put
// together by small helpers here, so the encoder is not compared with itself. Several tests share
// one 8 MiB buffer, its chunks and its index, each built on first use and handed out as const; a
// test that changes index bytes works on its own copy. The damage cases write at fixed offsets of
// the header and the group entries, which the layout test spells out field by field, so a change
// of layout has to reach both.
constexpr size_t kMiB = size_t(1) << 20;
// Small chunks, so that 8 MiB makes a few dozen groups.
constexpr ChunkerParams kSmall{kGearChunker, 1024, 4096, 16384};

// The chunks of data cut with p; a stored length as a gz object might give it, or the length for a raw one.
std::vector<ChunkRecord> recordsOf(const std::string& data, const ChunkerParams& p, bool raw) {
  // chunkEnds gives end offsets, so each length is the distance from the previous end. The stored
  // length of a gz chunk is made up by a formula, nothing is compressed: 4096 bytes of content
  // count as 4096 - 1365 + 18 = 2749 stored. It only has to differ from the content length, so
  // that mixing up the two sums shows.
  std::vector<ChunkRecord> out;
  uint64_t start = 0;
  for (uint64_t end : chunkEnds(data, p)) {
    ChunkRecord c;
    c.length = uint32_t(end - start);
    c.stored = raw ? c.length : c.length - c.length / 3 + 18;
    c.digest = chunkDigest(std::span(data).subspan(start, c.length));
    out.push_back(c);
    start = end;
  }
  return out;
}

// The seed is fixed, so each run cuts the same chunks; the pinned counts and hashes below depend
// on it.
const std::string& eightMiB() {
  static const std::string data = pseudoRandomBytes(1, 8 * kMiB);
  return data;
}

const std::vector<ChunkRecord>& smallChunks() {
  static const auto chunks = recordsOf(eightMiB(), kSmall, false);
  return chunks;
}

// A failed encoding gives an empty string here, because a static initializer cannot use the ASSERT
// macros. Tests that build on this index therefore check it first, by its emptiness or by decoding
// it.
const std::string& smallIndex() {
  static const std::string idx = [] {
    auto r = encodeChunkIndex(kSmall, smallChunks());
    return r ? *r : std::string();
  }();
  return idx;
}

uint64_t getLE(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  // The cast to unsigned char comes before the widening: where char is signed, a byte such as 0x80
  // would otherwise become a negative number and set all the higher bits of the result.
  for (int i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// Overwrites bytes in place and leaves the length of s alone, so the fields after it stay where
// they were. Bits of v above the given number of bytes are dropped.
void putLE(std::string& s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = char(v >> (8 * i));
}

void appendLE(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(char(v >> (8 * i)));
}

// Seven bits a byte, lowest first, with the top bit set on each byte but the last. 300 gives 0xAC
// 0x02: the low seven bits 0x2C with 0x80 added, then 300 >> 7 = 2. The cast to char drops the
// bits above the eighth, so v needs no mask.
void appendVarint(std::string& s, uint64_t v) {
  for (; v >= 0x80; v >>= 7) s.push_back(char(v | 0x80));
  s.push_back(char(v));
}

std::string digestBytes(const ChunkDigest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// A leaf page as the layout describes it.
std::string leafOf(std::span<const ChunkRecord> chunks) {
  // The page holds no chunk count: that stands in the group's top-level entry, and a reader needs
  // it to know how many records to expect.
  std::string s;
  for (const auto& c : chunks) {
    appendVarint(s, c.length);
    appendVarint(s, c.stored);
    s += digestBytes(c.digest);
  }
  return s;
}

// The top-level entry of group g.
size_t entryAt(size_t g) { return kChunkIndexHeaderBytes + kChunkGroupEntryBytes * g; }

// A chunk whose digest begins with tag as a little-endian u64 (tag % 64 == 0 ends a group).
ChunkRecord tagged(uint64_t tag, uint32_t length = 1024) {
  ChunkRecord c;
  c.length = length;
  c.stored = length;
  for (int i = 0; i < 8; ++i) c.digest[i] = static_cast<unsigned char>(tag >> (8 * i));
  // The other eight bytes are the same for each tag (0xa8 to 0xaf), so two chunks with one tag
  // have equal digests. The grouping rule looks only at the first eight.
  for (size_t i = 8; i < c.digest.size(); ++i) c.digest[i] = static_cast<unsigned char>(0xa0 + i);
  return c;
}

TEST(ChunkIndexDigest, ChunkAndGroupDigestsAreCutShortSha256) {
  const std::string content = "chunk content";
  // 32 hex digits are the first 16 bytes of the SHA-256, the digest size that the index header
  // states.
  EXPECT_EQ(hexLower(chunkDigest(content)), sha256Hex(content).substr(0, 32));
  // A group's digest covers each chunk's length (u32 little-endian) and digest, not its stored length.
  const std::vector<ChunkRecord> chunks = {tagged(1, 70000), tagged(2, 1024), tagged(64, 5)};
  std::string covered;
  for (const auto& c : chunks) {
    appendLE(covered, c.length, 4);
    covered += digestBytes(c.digest);
  }
  // Tags 1 and 2 leave the group open and 64 closes it, so all three chunks fall into one group,
  // and its digest is taken over three pairs of length and digest.
  const auto groups = groupChunks(chunks);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(hexLower(groups[0].digest), sha256Hex(covered).substr(0, 32));
  // The same content may be stored at another length, for instance when it is compressed
  // differently; the groups must still compare equal, or unchanged content would look changed.
  auto otherStored = chunks;
  otherStored[1].stored = 777;
  EXPECT_EQ(groupChunks(otherStored), groups);
}

struct GroupCase {
  const char* name;
  std::vector<uint64_t> tags;  // one chunk per tag
  std::vector<uint32_t> want;  // chunks per group
};

std::vector<uint64_t> repeat(uint64_t tag, size_t n) { return std::vector<uint64_t>(n, tag); }
std::vector<uint64_t> join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A group is closed by a tag divisible by 64, by its 256th chunk or by the end of the list. In
// FullThenShort the 256 chunks tagged 7 fill a group, 65 leaves the next one open, 6400 = 64 * 100
// closes it at two chunks, and 9 makes a group alone because it is the last.
const GroupCase kGroupCases[] = {
    {"OneChunk", {1}, {1}},
    {"NoneEndsSoTheLastDoes", {1, 2, 3, 4, 5}, {5}},
    {"DigestEndsAGroup", {1, 2, 64, 3, 4}, {3, 2}},
    {"DigestEndsTheLastGroup", {1, 128}, {2}},
    {"EveryChunkEndsOne", {0, 64, 192}, {1, 1, 1}},
    {"FullAt256", repeat(1, 300), {256, 44}},
    {"ExactlyFull", repeat(3, 256), {256}},
    {"FullTwiceThenOne", join(repeat(5, 512), {640}), {256, 256, 1}},
    {"FullThenShort", join(join(repeat(7, 256), {65}), {6400, 9}), {256, 2, 1}},
};

class ChunkIndexGroups : public testing::TestWithParam<GroupCase> {};

TEST_P(ChunkIndexGroups, CutWhereTheRuleSays) {
  const auto& c = GetParam();
  std::vector<ChunkRecord> chunks;
  // Each chunk is one byte longer than the one before, so a group that began at the wrong chunk
  // would give another sum of content bytes even with the right count. The longest, 1024 + 512 =
  // 1536, is still within the limits of kSmall, which the encoding below needs.
  for (size_t i = 0; i < c.tags.size(); ++i) chunks.push_back(tagged(c.tags[i], 1024 + uint32_t(i)));
  const auto groups = groupChunks(chunks);
  std::vector<uint32_t> sizes;
  size_t next = 0;
  for (const auto& g : groups) {
    sizes.push_back(g.chunks);
    // Groups must follow one another without a gap or an overlap: each starts where the chunks
    // counted so far end.
    EXPECT_EQ(g.firstChunk, next);
    uint64_t bytes = 0;
    for (size_t i = g.firstChunk; i < g.firstChunk + g.chunks; ++i) bytes += chunks[i].length;
    EXPECT_EQ(g.contentBytes, bytes);
    next += g.chunks;
  }
  EXPECT_EQ(sizes, c.want);

  // The index keeps the same groups, and its checks accept every way a group may end.
  auto idx = encodeChunkIndex(kSmall, chunks);
  ASSERT_TRUE(idx) << idx.error().message();
  auto back = decodeChunkIndex(*idx);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->chunks, chunks);
  ASSERT_EQ(back->top.groups.size(), groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(back->top.groups[g].chunks, groups[g].chunks);
    EXPECT_EQ(back->top.groups[g].digest, groups[g].digest);
  }
}

// The case name becomes part of the test's name, so GoogleTest needs it to be unique in the table
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(ChunkIndexRule, ChunkIndexGroups, testing::ValuesIn(kGroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkIndexRoundTrip, EveryFieldBackAndEveryLeafOnItsOwn) {
  for (bool raw : {true, false}) {
    for (const ChunkerParams& p : {ChunkerParams{}, kSmall}) {
      const auto chunks = recordsOf(eightMiB(), p, raw);
      auto idx = encodeChunkIndex(p, chunks);
      ASSERT_TRUE(idx) << idx.error().message();

      // Reads the index as a client with partial reads would: the fixed-size header tells how long
      // the top is, the top tells where each leaf page lies, and each page is then decoded from
      // its own bytes alone.
      auto top = chunkIndexTopSize(std::span<const char>(*idx).first(kChunkIndexHeaderBytes));
      ASSERT_TRUE(top) << top.error().message();
      auto t = decodeChunkIndexTop(std::span<const char>(*idx).first(*top));
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->topBytes, *top);
      EXPECT_EQ(t->indexBytes, idx->size());
      EXPECT_EQ(t->header.params, p);
      EXPECT_EQ(t->header.contentSize, eightMiB().size());
      uint64_t stored = 0;
      for (const auto& c : chunks) stored += c.stored;
      EXPECT_EQ(t->header.storedSize, stored);

      const auto groups = groupChunks(chunks);
      ASSERT_EQ(t->groups.size(), groups.size());
      ASSERT_EQ(t->header.groups, groups.size());
      // Offsets are not stored in the entries but follow from the lengths before them. Content and
      // stored offsets count from the start of the object, so they begin at 0; leaf offsets count
      // from the start of the index, so they begin right after the top.
      uint64_t content = 0, storedAt = 0, leafAt = *top;
      for (size_t g = 0; g < groups.size(); ++g) {
        const auto& e = t->groups[g];
        EXPECT_EQ(e.chunks, groups[g].chunks);
        EXPECT_EQ(e.contentBytes, groups[g].contentBytes);
        EXPECT_EQ(e.digest, groups[g].digest);
        EXPECT_EQ(e.contentOffset, content);
        EXPECT_EQ(e.storedOffset, storedAt);
        EXPECT_EQ(e.leafOffset, leafAt);
        auto leaf = decodeChunkLeaf(*t, g, std::span<const char>(*idx).subspan(e.leafOffset, e.leafBytes));
        ASSERT_TRUE(leaf) << leaf.error().message();
        const std::vector<ChunkRecord> want(chunks.begin() + groups[g].firstChunk,
                                            chunks.begin() + groups[g].firstChunk + groups[g].chunks);
        EXPECT_EQ(*leaf, want);
        content += e.contentBytes;
        storedAt += e.storedBytes;
        leafAt += e.leafBytes;
      }

      auto whole = decodeChunkIndex(*idx);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->chunks, chunks);
    }
  }
}

TEST(ChunkIndexLayout, BytesWhereTheHeaderCommentPutsThem) {
  const std::string& idx = smallIndex();
  ASSERT_FALSE(idx.empty());
  const auto& chunks = smallChunks();
  const auto groups = groupChunks(chunks);
  ASSERT_GT(groups.size(), 10u);

  // The header fields start at offsets 0 (magic), 8 (chunker), 9 (digest size), 10 (two reserved
  // bytes), 12, 16 and 20 (minimum, average and maximum), 24 (group count), 28 (content size) and
  // 36 (stored size), 44 bytes in all.
  std::string want = "TARVCDX1";
  appendLE(want, 1, 1);
  appendLE(want, 16, 1);
  appendLE(want, 0, 2);
  appendLE(want, kSmall.minSize, 4);
  appendLE(want, kSmall.avgSize, 4);
  appendLE(want, kSmall.maxSize, 4);
  appendLE(want, groups.size(), 4);
  uint64_t stored = 0;
  for (const auto& c : chunks) stored += c.stored;
  appendLE(want, eightMiB().size(), 8);
  appendLE(want, stored, 8);
  ASSERT_EQ(want.size(), kChunkIndexHeaderBytes);
  // Leaf pages are gathered apart because they come after the last group entry, in group order.
  std::string leaves;
  for (const auto& g : groups) {
    const auto mine = std::span(chunks).subspan(g.firstChunk, g.chunks);
    const std::string page = leafOf(mine);
    uint64_t groupStored = 0;
    for (const auto& c : mine) groupStored += c.stored;
    // Within an entry the fields start at 0 (chunk count), 4 (content bytes), 12 (stored bytes),
    // 20 (leaf page length), 24 (group digest) and 40 (digest of the leaf page), 56 bytes in all.
    appendLE(want, g.chunks, 4);
    appendLE(want, g.contentBytes, 8);
    appendLE(want, groupStored, 8);
    appendLE(want, page.size(), 4);
    want += digestBytes(g.digest);
    want += digestBytes(chunkDigest(page));
    leaves += page;
  }
  EXPECT_EQ(want.size(), kChunkIndexHeaderBytes + kChunkGroupEntryBytes * groups.size());
  want += leaves;
  EXPECT_EQ(idx, want);
}

// The round trip would still pass if encoder and decoder changed together; these constants would
// not. The size adds up as 44 + 41 * 56 = 2340 bytes of top and 1802 * 20 = 36040 of leaf pages,
// where a record is mostly two two-byte lengths and a 16-byte digest. In the header, 29000000 is
// the 41 groups in little-endian order.
TEST(ChunkIndexLayout, PinnedBytes) {
  const std::string& idx = smallIndex();
  EXPECT_EQ(smallChunks().size(), 1802u);
  EXPECT_EQ(groupChunks(smallChunks()).size(), 41u);
  EXPECT_EQ(idx.size(), 38380u);
  EXPECT_EQ(hexLower(std::span(reinterpret_cast<const unsigned char*>(idx.data()), kChunkIndexHeaderBytes)),
            "54415256434458310110000000040000001000000040000029000000000080000000000068d6550000000000");
  EXPECT_EQ(sha256Hex(idx), "53786b5fa37e644e6385e7d2dbce6812a48f5b1b17c04479fa9f819788bf7515");
}

TEST(ChunkIndexSize, OneGiBOf64KiBChunks) {
  // 16384 chunks of 64 KiB with digests that group them as content would: 22 bytes a chunk in the leaf pages
  // (three-byte lengths), 56 a group in the top.
  SplitMix64 g{5};
  std::vector<ChunkRecord> chunks(16384);
  for (auto& c : chunks) {
    c.length = c.stored = 65536;
    // Fills the 16 digest bytes from two random numbers. The low six bits of the first are zero
    // about once in 64 chunks, so about 16384 / 64 = 256 groups are to be expected, which the
    // bounds at the end allow for.
    for (size_t i = 0; i < c.digest.size(); i += 8) {
      const uint64_t v = g.next();
      for (int k = 0; k < 8; ++k) c.digest[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  }
  auto idx = encodeChunkIndex({}, chunks);
  ASSERT_TRUE(idx) << idx.error().message();
  const size_t groups = groupChunks(chunks).size();
  const uint64_t top = kChunkIndexHeaderBytes + kChunkGroupEntryBytes * groups;
  // 65536 needs three varint bytes, so a record takes 3 + 3 + 16 = 22 bytes and all the pages take
  // 360448. With a top below 16000 bytes the index stays under 0.00036 of the GiB, about 386500
  // bytes.
  EXPECT_EQ(idx->size(), top + 16384 * 22);
  EXPECT_LT(double(idx->size()), 0.00036 * double(1ull << 30));
  EXPECT_GT(groups, 200u);
  EXPECT_LT(top, 16000u);
}

TEST(ChunkIndexShift, InsertionChangesOnlyTheGroupsAroundIt) {
  const std::string& data = eightMiB();
  const size_t at = data.size() * 2 / 5;
  const std::string changed = data.substr(0, at) + pseudoRandomBytes(3, 64 * 1024) + data.substr(at);
  const auto before = groupChunks(smallChunks());
  const auto chunks = recordsOf(changed, kSmall, false);
  const auto after = groupChunks(chunks);
  ASSERT_GT(before.size(), 20u);

  // Groups are compared by digest alone, whatever their place, since everything after the
  // insertion moves by 64 KiB.
  std::set<ChunkDigest> old, now;
  for (const auto& g : before) old.insert(g.digest);
  for (const auto& g : after) now.insert(g.digest);
  size_t lost = 0, gained = 0;
  for (const auto& d : old) lost += !now.count(d);
  for (const auto& d : now) gained += !old.count(d);
  // At least one group must go, as the insertion falls inside it or at its edge; a second may go
  // when the next group's start moves. Past that the chunker has to find its old cuts again, and
  // the groups their old ends.
  EXPECT_GE(lost, 1u);
  EXPECT_LE(lost, 2u);
  EXPECT_LE(gained, 3u);
  // The groups before the one holding the insertion are the same groups, in the same places.
  size_t same = 0;
  while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
  // Without a differing group, before[same] below would read past the end.
  ASSERT_LT(same, before.size());
  // The content bytes of the equal groups give the offset where the first differing group starts.
  // The insertion point must lie from there up to, but not at, that group's end in the old data.
  uint64_t end = 0;
  for (size_t g = 0; g < same; ++g) end += before[g].contentBytes;
  EXPECT_LE(end, at);
  EXPECT_GT(end + before[same].contentBytes, at);
}

// ---- damaged and hostile indexes ----

// Replaces the leaf page of group g with page, as a publisher would write it: the top's length and digest of
// that page follow it, so only the page's content is wrong.
void reseal(std::string& idx, size_t g, const std::string& page) {
  // The index must still decode here, so this has to run before any other damage. The page is
  // replaced first; it lies behind the top, so the entry offsets stay right even when its length
  // changes. The group digest at offset 24 is left as it was, which lets a case show that the
  // page's records no longer match it.
  auto top = decodeChunkIndexTop(idx);
  ASSERT_TRUE(top) << top.error().message();
  const auto& e = top->groups[g];
  idx.replace(e.leafOffset, e.leafBytes, page);
  putLE(idx, entryAt(g) + 20, page.size(), 4);
  const std::string d = digestBytes(chunkDigest(page));
  idx.replace(entryAt(g) + 40, d.size(), d);
}

// Group g's chunks as the pristine index holds them.
std::vector<ChunkRecord> groupRecords(size_t g) {
  const auto groups = groupChunks(smallChunks());
  return std::vector<ChunkRecord>(smallChunks().begin() + groups[g].firstChunk,
                                  smallChunks().begin() + groups[g].firstChunk + groups[g].chunks);
}

size_t groupCount() { return groupChunks(smallChunks()).size(); }

struct DamageCase {
  const char* name;
  std::function<void(std::string&)> damage;
  const char* want;  // part of the error
};

// Each case gets a fresh copy of the index. The expected text names the check that must refuse it,
// so a damage has to pass the checks that come before: a changed record, for instance, goes in
// through reseal, or the page digest would refuse it first.
const DamageCase kDamageCases[] = {
    {"BadMagic", [](std::string& s) { s[0] ^= 1; }, "not a chunk index"},
    {"UnknownChunker", [](std::string& s) { s[8] = 2; }, "unknown chunker 2"},
    {"OtherDigestSize", [](std::string& s) { s[9] = 32; }, "header damaged"},
    {"ReservedNotZero", [](std::string& s) { s[11] = 1; }, "header damaged"},
    {"MinimumAboveAverage", [](std::string& s) { putLE(s, 12, 8192, 4); }, "parameters out of range"},
    {"AverageNotAPowerOfTwo", [](std::string& s) { putLE(s, 16, 4095, 4); }, "parameters out of range"},
    {"MaximumAboveTheLimit", [](std::string& s) { putLE(s, 20, kChunkerMaxLimit + 1, 4); }, "parameters out of range"},
    {"NoGroups", [](std::string& s) { putLE(s, 24, 0, 4); }, "group count out of range"},
    {"HostileGroupCount", [](std::string& s) { putLE(s, 24, 0xffffffff, 4); }, "group count out of range"},
    {"OneGroupTooMany", [](std::string& s) { putLE(s, 24, kMaxChunkIndexGroups + 1, 4); }, "group count out of range"},
    {"MoreGroupsThanTheContentHolds", [](std::string& s) { putLE(s, 28, 1024, 8); }, "group count out of range"},
    {"ContentSizeOff", [](std::string& s) { putLE(s, 28, getLE(s, 28, 8) + 1, 8); }, "content sizes do not add up"},
    {"StoredSizeOff", [](std::string& s) { putLE(s, 36, getLE(s, 36, 8) - 1, 8); }, "stored sizes do not add up"},
    {"EmptyGroup", [](std::string& s) { putLE(s, entryAt(0), 0, 4); }, "group 0: chunk count out of range"},
    {"OverfullGroup", [](std::string& s) { putLE(s, entryAt(3), 257, 4); }, "group 3: chunk count out of range"},
    {"GroupContentTooShort", [](std::string& s) { putLE(s, entryAt(1) + 4, 1, 8); },
     "group 1: content bytes out of range"},
    {"HostileGroupStored", [](std::string& s) { putLE(s, entryAt(2) + 12, uint64_t(1) << 40, 8); },
     "group 2: stored bytes out of range"},
    {"HostileLeafLength", [](std::string& s) { putLE(s, entryAt(0) + 20, 0xffffffff, 4); },
     "group 0: leaf page length out of range"},
    {"ContentMovedBetweenGroups",
     [](std::string& s) {
       // One byte moves from group 1 to group 0, so the total still equals the header's content
       // size and the top passes; only the lengths in the leaf page show it.
       putLE(s, entryAt(0) + 4, getLE(s, entryAt(0) + 4, 8) + 1, 8);
       putLE(s, entryAt(1) + 4, getLE(s, entryAt(1) + 4, 8) - 1, 8);
     },
     "leaf 0: sizes do not add up to its group"},
    {"StoredMovedBetweenGroups",
     [](std::string& s) {
       // The same for stored bytes: five go from group 4 to group 5 and the header's stored size
       // still adds up.
       putLE(s, entryAt(4) + 12, getLE(s, entryAt(4) + 12, 8) - 5, 8);
       putLE(s, entryAt(5) + 12, getLE(s, entryAt(5) + 12, 8) + 5, 8);
     },
     "leaf 4: sizes do not add up to its group"},
    {"LeafByteFlipped",
     [](std::string& s) {
       auto top = decodeChunkIndexTop(s);
       s[top->groups[2].leafOffset + 100] ^= 0x10;
     },
     "leaf 2 damaged"},
    {"LeafDigestFlipped", [](std::string& s) { s[entryAt(1) + 40] ^= 1; }, "leaf 1 damaged"},
    {"GroupDigestFlipped", [](std::string& s) { s[entryAt(1) + 24 + 15] ^= 0x80; },
     "leaf 1: group digest does not match"},
    {"TruncatedByOneByte", [](std::string& s) { s.pop_back(); }, "chunk index of wrong length"},
    {"TrailingByte", [](std::string& s) { s.push_back('\0'); }, "chunk index of wrong length"},
    {"HeaderCutShort", [](std::string& s) { s.resize(kChunkIndexHeaderBytes - 1); }, "chunk index truncated"},
    {"TopCutShort", [](std::string& s) { s.resize(entryAt(groupCount() / 2)); }, "chunk index truncated"},
    {"Empty", [](std::string& s) { s.clear(); }, "chunk index truncated"},
    // Leaf pages that are what the top says they are, with content that breaks a rule.
    {"OverlongVarint",
     [](std::string& s) {
       // Sets the continuation bit on the last byte of the first length and adds a zero byte:
       // 1024, written 80 08, becomes 80 88 00 and still reads as 1024. One value must have one
       // encoding only. After the push, page.size() - 1 is the length of the proper varint, so the
       // rest of the normal page is taken from there.
       auto r = groupRecords(0);
       std::string page;
       appendVarint(page, r[0].length);
       page.back() = char(page.back() | 0x80);
       page.push_back('\0');  // one more byte that adds nothing
       page += leafOf(r).substr(page.size() - 1);
       reseal(s, 0, page);
     },
     "leaf 0: chunk 0 malformed"},
    {"ChunkLongerThanTheMaximum",
     [](std::string& s) {
       auto r = groupRecords(0);
       r[0].length = kSmall.maxSize + 1;
       reseal(s, 0, leafOf(r));
     },
     "leaf 0: chunk 0: length out of range"},
    {"MiddleChunkShorterThanTheMinimum",
     [](std::string& s) {
       // The minimum binds every chunk but the last of the object, and a chunk in group 1 cannot
       // be that one.
       auto r = groupRecords(1);
       r[2].length = kSmall.minSize - 1;
       reseal(s, 1, leafOf(r));
     },
     "leaf 1: chunk 2: length out of range"},
    {"StoredLengthZero",
     [](std::string& s) {
       auto r = groupRecords(0);
       r[1].stored = 0;
       reseal(s, 0, leafOf(r));
     },
     "leaf 0: chunk 1: stored length out of range"},
    {"StoredLengthBeyondAnyGzip",
     [](std::string& s) {
       // The encoder test below puts the largest stored length of a 1024-byte chunk at 1024 + 256
       // + 1024 = 2304; this gives 4048 for such a chunk.
       auto r = groupRecords(0);
       r[1].stored = r[1].length * 2 + 2000;
       reseal(s, 0, leafOf(r));
     },
     "leaf 0: chunk 1: stored length out of range"},
    {"ChunksSwapped",
     [](std::string& s) {
       // Swapping leaves both sums and the end of the group as they were. Only the group digest
       // depends on the order of the chunks.
       auto r = groupRecords(0);
       std::swap(r[0], r[1]);
       reseal(s, 0, leafOf(r));
     },
     "leaf 0: group digest does not match"},
    {"GroupEndsEarly",
     [](std::string& s) {
       // An all-zero digest reads as tag 0, which is divisible by 64, so the group would have to
       // end at its first chunk while more follow.
       auto r = groupRecords(0);
       r[0].digest = {};
       reseal(s, 0, leafOf(r));
     },
     "leaf 0: group ends at the wrong chunk"},
    {"GroupDoesNotEnd",
     [](std::string& s) {
       // The last digest was divisible by 64; setting its lowest bit makes it odd, so nothing ends
       // the group there, as it is neither full nor the object's last.
       auto r = groupRecords(0);
       r.back().digest[0] ^= 1;
       reseal(s, 0, leafOf(r));
     },
     "leaf 0: group ends at the wrong chunk"},
    // One record fewer than the top counts: too short a page for that many chunks.
    {"LeafMissesAChunk",
     [](std::string& s) {
       auto r = groupRecords(0);
       r.pop_back();
       reseal(s, 0, leafOf(r));
     },
     "group 0: leaf page length out of range"},
    {"LeafEndsInsideAChunk",
     [](std::string& s) {
       // Ten bytes fewer cut into the 16-byte digest of the last record.
       auto page = leafOf(groupRecords(0));
       page.resize(page.size() - 10);
       reseal(s, 0, page);
     },
     "malformed"},
    {"LeafWithBytesAfterItsChunks", [](std::string& s) { reseal(s, 0, leafOf(groupRecords(0)) + '\x01'); },
     "leaf 0: bytes after its chunks"},
};

class ChunkIndexDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(ChunkIndexDamage, Refused) {
  std::string idx = smallIndex();
  // Shows that the refusal below comes from the damage and not from the shared index.
  ASSERT_TRUE(decodeChunkIndex(idx)) << "the pristine index";
  GetParam().damage(idx);
  auto r = decodeChunkIndex(idx);
  ASSERT_FALSE(r) << "accepted";
  EXPECT_NE(r.error().message().find(GetParam().want), std::string::npos) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(ChunkIndexCases, ChunkIndexDamage, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkIndexTop, SizeFromTheHeaderAloneAndHostileHeadersRefused) {
  const std::string& idx = smallIndex();
  auto n = chunkIndexTopSize(std::span<const char>(idx).first(kChunkIndexHeaderBytes));
  ASSERT_TRUE(n) << n.error().message();
  // The entry after the last one would start where the top ends: 44 + 56 * 41 = 2340.
  EXPECT_EQ(*n, entryAt(groupCount()));
  EXPECT_FALSE(chunkIndexTopSize(std::span<const char>(idx).first(kChunkIndexHeaderBytes - 1)));
  std::string hostile = idx.substr(0, kChunkIndexHeaderBytes);
  putLE(hostile, 24, 0xffffffff, 4);
  EXPECT_FALSE(chunkIndexTopSize(hostile));
  // The largest top any header may ask for.
  putLE(hostile, 24, kMaxChunkIndexGroups, 4);
  // The content size has to grow with the group count, or the header would be refused for claiming
  // more groups than its content can hold.
  putLE(hostile, 28, uint64_t(1) << 40, 8);
  auto most = chunkIndexTopSize(hostile);
  ASSERT_TRUE(most) << most.error().message();
  EXPECT_EQ(*most, entryAt(kMaxChunkIndexGroups));
  // The header is acceptable, but the entries it announces are not there: the string still has
  // only the header's 44 bytes.
  EXPECT_FALSE(decodeChunkIndexTop(hostile));
}

TEST(ChunkIndexLeaf, ThePageOfAnotherGroupIsRefused) {
  const std::string& idx = smallIndex();
  auto top = decodeChunkIndexTop(idx);
  ASSERT_TRUE(top) << top.error().message();
  const auto& e1 = top->groups[1];
  const auto page1 = std::span<const char>(idx).subspan(e1.leafOffset, e1.leafBytes);
  EXPECT_TRUE(decodeChunkLeaf(*top, 1, page1));
  // Page 1 is intact, but its digest is not the one that entry 0 holds, so a page fetched from the
  // wrong place is not taken for another.
  EXPECT_FALSE(decodeChunkLeaf(*top, 0, page1));
  // A group number one past the last must give an error, not a read beyond the entries.
  EXPECT_FALSE(decodeChunkLeaf(*top, top->groups.size(), page1));
}

TEST(ChunkIndexEncode, RefusesChunksNoChunkerMakes) {
  struct Case {
    const char* name;
    ChunkerParams p;
    std::vector<ChunkRecord> chunks;
  };
  auto with = [](uint32_t length, uint32_t stored) {
    ChunkRecord c = tagged(1, length);
    c.stored = stored;
    return c;
  };
  // Each case breaks one rule. 3000 is not a power of two; 1023 is too short only because another
  // chunk follows it; 1024 + 256 + 1025 is one byte above the largest stored length, which is
  // accepted at the end of this test.
  const Case cases[] = {
      {"NoChunks", kSmall, {}},
      {"InvalidParams", {kGearChunker, 1024, 3000, 16384}, {with(1024, 1024)}},
      {"UnknownChunker", {7, 1024, 4096, 16384}, {with(1024, 1024)}},
      {"MiddleChunkTooShort", kSmall, {with(1023, 1023), with(2000, 2000)}},
      {"ChunkTooLong", kSmall, {with(1024, 1024), with(16385, 16385)}},
      {"EmptyLastChunk", kSmall, {with(1024, 1024), with(0, 1)}},
      {"StoredZero", kSmall, {with(1024, 0)}},
      {"StoredTooLong", kSmall, {with(1024, 1024 + 256 + 1025)}},
  };
  for (const auto& c : cases) EXPECT_FALSE(encodeChunkIndex(c.p, c.chunks)) << c.name;
  // The bounds themselves are accepted: a short last chunk and the largest stored length.
  EXPECT_TRUE(encodeChunkIndex(kSmall, std::vector{with(1024, 1024 + 256 + 1024), with(1, 1)}));
}

}  // namespace
}  // namespace tarv
