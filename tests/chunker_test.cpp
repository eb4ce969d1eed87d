// The content-defined chunker: its pinned table and cut points, the same cuts however a stream is fed, the size
// limits, and cuts that survive an insertion.
#include "base/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "support/pseudo_random.h"

namespace tarv {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

// 8 MiB of splitmix64 from seed 1.
const std::string& eightMiB() {
  static const std::string data = pseudoRandomBytes(1, 8 * kMiB);
  return data;
}

// The SHA-256 of a list of offsets, each as eight little-endian bytes.
std::string offsetsDigest(const std::vector<uint64_t>& offsets) {
  std::string bytes;
  for (uint64_t v : offsets)
    for (int k = 0; k < 8; ++k) bytes.push_back(char(v >> (8 * k)));
  return sha256Hex(bytes);
}

std::vector<uint64_t> lengthsOf(const std::vector<uint64_t>& ends) {
  std::vector<uint64_t> lengths;
  uint64_t start = 0;
  for (uint64_t e : ends) {
    lengths.push_back(e - start);
    start = e;
  }
  return lengths;
}

TEST(ChunkerGear, TableIsSplitMix64FromItsSeedAndPinned) {
  const auto& gear = gearTable();
  SplitMix64 g{0x746172762d636463};
  for (size_t i = 0; i < gear.size(); ++i) ASSERT_EQ(gear[i], g.next()) << "entry " << i;
  EXPECT_EQ(gear[0], 0xdb4da7bbab1e928cULL);
  EXPECT_EQ(gear[255], 0xfb8d14b686ff0e49ULL);
  std::string bytes;
  for (uint64_t v : gear)
    for (int k = 0; k < 8; ++k) bytes.push_back(char(v >> (8 * k)));
  EXPECT_EQ(sha256Hex(bytes), "61398423cefea3ebb5733e072ab40a2c673d4a533e3e72c4b70bcc0fff0e6452");
}

TEST(ChunkerVectors, PseudoRandomEightMiB) {
  // splitmix64's first output from seed 1, as published with the generator: the buffer is the one described.
  uint64_t first = 0;
  for (int k = 7; k >= 0; --k) first = first << 8 | static_cast<unsigned char>(eightMiB()[k]);
  ASSERT_EQ(first, 0x910a2dec89025cc1ULL);

  const auto ends = chunkEnds(eightMiB());
  const std::vector<uint64_t> firstTen(ends.begin(), ends.begin() + std::min<size_t>(10, ends.size()));
  EXPECT_EQ(firstTen,
            (std::vector<uint64_t>{98690, 170422, 224497, 320113, 397131, 442252, 531401, 602014, 683980, 753909}));
  EXPECT_EQ(ends.size(), 111u);
  EXPECT_EQ(offsetsDigest(ends), "20fc60074afd9665750b8f596ab688ec81ebdaed92d16e91c1e1c32ad266536f");
  EXPECT_EQ(ends.back(), eightMiB().size());
}

// Pieces of these sizes in turn, until the data runs out.
struct FeedCase {
  const char* name;
  std::vector<size_t> pieces;
};

const FeedCase kFeedCases[] = {
    {"Whole", {8 * kMiB}}, {"OneMiB", {kMiB}},           {"OneByte", {1}},
    {"SevenBytes", {7}},   {"PageAndThree", {4096 + 3}}, {"Mixed", {1, 7, 4096 + 3, 65536 + 1, 13, 3 * kMiB + 5, 0, 2}},
};

class ChunkerFeed : public testing::TestWithParam<FeedCase> {};

TEST_P(ChunkerFeed, SameCutsHoweverTheStreamIsSplit) {
  const std::string& data = eightMiB();
  const auto want = chunkEnds(data);
  const auto& sizes = GetParam().pieces;
  Chunker c;
  std::vector<uint64_t> ends;
  for (size_t off = 0, k = 0; off < data.size(); ++k) {
    const size_t n = std::min(sizes[k % sizes.size()], data.size() - off);
    c.feed(std::span(data).subspan(off, n), ends);
    off += n;
    ASSERT_EQ(c.offset(), off);
  }
  if (auto e = c.finish()) ends.push_back(*e);
  EXPECT_EQ(ends, want);
}

INSTANTIATE_TEST_SUITE_P(ChunkerPieces, ChunkerFeed, testing::ValuesIn(kFeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkerNext, StepsStopAtEachCutAndLeaveTheRest) {
  const std::string& data = eightMiB();
  const auto want = chunkEnds(data);
  Chunker c;
  std::vector<uint64_t> ends;
  for (size_t off = 0; off < data.size(); off += kMiB) {
    std::span<const char> piece = std::span(data).subspan(off, kMiB);
    while (!piece.empty()) {
      const auto s = c.next(piece);
      ASSERT_LE(s.used, piece.size());
      // A step that does not cut reads the whole piece; one that cuts may stop anywhere in it.
      if (s.cut) {
        ends.push_back(c.offset());
      } else {
        ASSERT_EQ(s.used, piece.size());
      }
      piece = piece.subspan(s.used);
    }
  }
  if (auto e = c.finish()) ends.push_back(*e);
  EXPECT_EQ(ends, want);
}

TEST(ChunkerFinish, EndsTheStreamOnceAndStartsAnew) {
  EXPECT_TRUE(chunkEnds({}).empty());
  Chunker c;
  EXPECT_FALSE(c.finish());
  // Equal bytes give one hash after the window, which never cuts: every chunk is as long as allowed, and a stream
  // of two full chunks leaves nothing for finish.
  const std::string zeros(2 * ChunkerParams{}.maxSize, '\0');
  std::vector<uint64_t> ends;
  c.feed(zeros, ends);
  EXPECT_EQ(ends, (std::vector<uint64_t>{ChunkerParams{}.maxSize, 2 * ChunkerParams{}.maxSize}));
  EXPECT_FALSE(c.finish());
  // After finish the offsets count from the new stream's first byte.
  ends.clear();
  c.feed(std::string_view("abc"), ends);
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(c.finish(), std::optional<uint64_t>(3));
  EXPECT_EQ(c.offset(), 0u);
}

struct LimitCase {
  const char* name;
  ChunkerParams p;
};

const LimitCase kLimitCases[] = {
    {"Default", {}},
    {"Small", {kGearChunker, 64, 256, 1024}},
    {"MinEqualsAverage", {kGearChunker, 4096, 4096, 16384}},
    {"AverageEqualsMax", {kGearChunker, 1024, 8192, 8192}},
    {"FixedSize", {kGearChunker, 4096, 4096, 4096}},
};

class ChunkerLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(ChunkerLimits, EveryChunkButTheLastBetweenMinAndMax) {
  const ChunkerParams p = GetParam().p;
  ASSERT_TRUE(validChunkerParams(p));
  for (const std::string& data : {eightMiB(), std::string(kMiB + 17, 'x')}) {
    const auto lengths = lengthsOf(chunkEnds(data, p));
    ASSERT_FALSE(lengths.empty());
    for (size_t i = 0; i + 1 < lengths.size(); ++i) {
      ASSERT_GE(lengths[i], p.minSize) << "chunk " << i;
      ASSERT_LE(lengths[i], p.maxSize) << "chunk " << i;
    }
    EXPECT_GE(lengths.back(), 1u);
    EXPECT_LE(lengths.back(), p.maxSize);
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkerSets, ChunkerLimits, testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkerAverage, RandomDataAveragesNearTheAverageParameter) {
  // Normalised chunking keeps chunks near the average: none of the 8 MiB is cut by the maximum, and the mean
  // lies between the average and the average plus the minimum.
  const ChunkerParams p;
  const auto lengths = lengthsOf(chunkEnds(eightMiB(), p));
  const double mean = double(eightMiB().size()) / double(lengths.size());
  EXPECT_GT(mean, p.avgSize);
  EXPECT_LT(mean, p.avgSize + p.minSize);
  EXPECT_EQ(std::count(lengths.begin(), lengths.end(), p.maxSize), 0);
}

TEST(ChunkerParams, ValidSets) {
  struct Case {
    ChunkerParams p;
    bool valid;
  } cases[] = {
      {{}, true},
      {{kGearChunker, 64, 64, 64}, true},
      {{kGearChunker, 1024, 4096, kChunkerMaxLimit}, true},
      {{2, 16384, 65536, 262144}, false},                           // unknown chunker
      {{kGearChunker, 63, 4096, 16384}, false},                     // minimum below the window
      {{kGearChunker, 16384, 65536 + 4096, 262144}, false},         // average not a power of two
      {{kGearChunker, 65536, 32768, 262144}, false},                // minimum above the average
      {{kGearChunker, 16384, 65536, 32768}, false},                 // maximum below the average
      {{kGearChunker, 16384, 65536, kChunkerMaxLimit + 1}, false},  // maximum above the limit
      {{kGearChunker, 0, 0, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validChunkerParams(c.p), c.valid) << c.p.minSize << " " << c.p.avgSize << " " << c.p.maxSize;
}

TEST(ChunkerShift, InsertionKeepsTheChunksBeforeAndNearlyAllAfter) {
  const std::string& data = eightMiB();
  const size_t at = data.size() / 10;
  const std::string changed = data.substr(0, at) + pseudoRandomBytes(2, kMiB) + data.substr(at);
  const auto before = chunkEnds(data), after = chunkEnds(changed);

  // Cuts before the insertion stay where they were.
  size_t kept = 0;
  while (kept < before.size() && before[kept] <= at) ++kept;
  ASSERT_GT(kept, 5u);
  ASSERT_GE(after.size(), kept);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + kept, after.begin()));

  auto digests = [](const std::string& d, const std::vector<uint64_t>& ends) {
    std::vector<std::string> out;
    uint64_t start = 0;
    for (uint64_t e : ends) {
      out.push_back(sha256Hex(std::span(d).subspan(start, e - start)));
      start = e;
    }
    return out;
  };
  const auto old = digests(data, before);
  const auto now = digests(changed, after);
  const std::set<std::string> nowSet(now.begin(), now.end());
  size_t shared = 0, afterInsertion = 0;
  for (size_t i = 0; i < old.size(); ++i) {
    shared += nowSet.count(old[i]);
    if (i >= kept) afterInsertion += nowSet.count(old[i]);
  }
  EXPECT_GE(double(shared), 0.95 * double(old.size()));
  EXPECT_GE(double(afterInsertion), 0.95 * double(old.size() - kept));
  // The old bytes after the insertion resynchronise within a couple of chunks.
  EXPECT_GE(afterInsertion + 2, old.size() - kept);
}

}  // namespace
}  // namespace tarv
