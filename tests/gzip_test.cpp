// The gzip decoder's member and trailer rules, read in both shapes (pulled through a reader, pushed a chunk at a
// time) and by the members' lengths, the encoder's round trip, and copying streams through a limit.
#include "base/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/reader.h"
#include "support/release_fixture.h"

namespace tarv {
namespace {

// A string read in chunks of at most chunk bytes, counting the largest read asked for.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> read(std::span<char> buf) override {
    largestAsk = std::max(largestAsk, buf.size());
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t largestAsk = 0;

 private:
  std::string data_;
  size_t chunk_, pos_ = 0;
};

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  return s.substr(0, n);
}

// The whole stream pulled through a GzipReader, in reads of buf bytes.
Result<std::string> pull(const std::string& wire, size_t chunk, size_t buf) {
  ChunkReader src(wire, chunk);
  std::vector<char> in(4096);
  GzipReader gz(src, in);
  std::string out;
  std::vector<char> b(buf);
  auto n = copy(
      gz,
      [&](std::span<const char> s) {
        out.append(s.data(), s.size());
        return Result<>{};
      },
      b);
  if (!n) return fail(n.error());
  // The end stays the end.
  auto again = gz.read(b);
  if (!again || *again != 0) return fail(Error("read after the end gave more"));
  return out;
}

// The whole stream pushed into a GzipDecoder in chunks of chunk bytes, then finished.
Result<std::string> push(const std::string& wire, size_t chunk) {
  GzipDecoder dec;
  std::string out;
  for (size_t at = 0; at < wire.size(); at += chunk) {
    auto st = dec.feed(std::string_view(wire).substr(at, chunk), [&](std::span<const char> s) {
      out.append(s.data(), s.size());
      return Result<>{};
    });
    if (!st) return fail(st.error());
  }
  if (auto st = dec.finish(); !st) return fail(st.error());
  return out;
}

TEST(Gzip, MemberAndTrailerRules) {
  const std::string a = sample(300000), b = sample(1000);
  const std::string za = test::gzipBytes(a), zb = test::gzipBytes(b), z0 = test::gzipBytes("");
  const GzipMember ma{za.size(), a.size()}, mb{zb.size(), b.size()}, m0{z0.size(), 0};
  auto flip = [](std::string s, size_t fromEnd, char mask) {
    s[s.size() - fromEnd] ^= mask;
    return s;
  };
  struct Case {
    const char* name;
    std::string wire;
    std::string want;  // the content, or the whole error message when fails
    bool fails;
    std::vector<GzipMember> members = {};  // what gzipMembers finds
  } cases[] = {
      {"one member", za, a, false, {ma}},
      {"two members", za + zb, a + b, false, {ma, mb}},
      {"empty member", z0, "", false, {m0}},
      {"empty member between two", zb + z0 + zb, b + b, false, {mb, m0, mb}},
      {"no input at all", "", "gzip: EOF", true},
      {"not gzip", "plain text, not compressed", "gzip: incorrect header check", true},
      {"damaged CRC-32", flip(zb, 6, 0x55), "gzip: incorrect data check", true},
      {"damaged length", flip(zb, 2, 0x01), "gzip: incorrect length check", true},
      {"header cut", zb.substr(0, 5), "gzip: unexpected EOF", true},
      {"data cut", zb.substr(0, zb.size() / 2), "gzip: unexpected EOF", true},
      {"trailer cut", zb.substr(0, zb.size() - 3), "gzip: unexpected EOF", true},
      {"second header cut", zb + zb.substr(0, 4), "gzip: unexpected EOF", true},
      {"zeros after the member", zb + std::string(8, '\0'), "gzip: incorrect header check", true},
      {"text after the member", zb + "trailing", "gzip: incorrect header check", true},
  };
  for (const auto& c : cases) {
    // Byte-sized pieces cross every boundary of header, data and trailer; small output reads leave decoded bytes
    // waiting inside zlib.
    for (auto [chunk, buf] : {std::pair<size_t, size_t>{1, 7}, {1000, 100}, {1 << 20, 1 << 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      for (auto got : {pull(c.wire, chunk, buf), push(c.wire, chunk)}) {
        if (c.fails) {
          ASSERT_FALSE(got) << "decoded " << got->size() << " bytes";
          EXPECT_EQ(got.error().message(), c.want);
        } else {
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(*got, c.want);
        }
      }
      // The same rules where only the members' lengths are wanted.
      ChunkReader src(c.wire, chunk);
      std::vector<char> in(std::min<size_t>(chunk, 4096)), out(buf);
      auto members = gzipMembers(src, in, out);
      if (c.fails) {
        ASSERT_FALSE(members) << members->size() << " members";
        EXPECT_EQ(members.error().message(), c.want);
      } else {
        ASSERT_TRUE(members) << members.error().message();
        EXPECT_EQ(*members, c.members);
      }
    }
  }
}

TEST(Gzip, EncoderRoundTrip) {
  const std::string content = sample(700000);
  GzipEncoder enc;
  for (int pass = 0; pass < 2; ++pass) {  // the second after a reset, as the publisher reuses one per worker
    enc.reset();
    std::string wire;
    auto append = [&](std::span<const char> s) {
      wire.append(s.data(), s.size());
      return Result<>{};
    };
    for (size_t at = 0; at < content.size(); at += 65536)
      ASSERT_TRUE(enc.feed(std::string_view(content).substr(at, 65536), false, append));
    ASSERT_TRUE(enc.feed({}, true, append));
    EXPECT_LT(wire.size(), content.size() / 4);
    auto back = push(wire, 4096);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, content);
  }
}

TEST(Copy, StopsAtTheLimitAndPassesErrorsOn) {
  const std::string data = sample(10000);
  std::vector<char> buf(4096);
  for (int64_t limit : {int64_t(0), int64_t(1), int64_t(4097), int64_t(10000), int64_t(10001), kNoLimit}) {
    SCOPED_TRACE(limit);
    ChunkReader src(data, 3000);
    std::string out;
    auto n = copy(
        src,
        [&](std::span<const char> s) {
          out.append(s.data(), s.size());
          return Result<>{};
        },
        buf, limit);
    ASSERT_TRUE(n);
    const size_t want = size_t(std::min<int64_t>(limit, int64_t(data.size())));
    EXPECT_EQ(*n, int64_t(want));
    EXPECT_EQ(out, data.substr(0, want));
    EXPECT_LE(int64_t(src.largestAsk), limit) << "a read asked for more than the limit allows";
  }
  ChunkReader src(data, 3000);
  auto n = copy(
      src, [](std::span<const char>) -> Result<> { return fail(Error("disk full")); }, buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "disk full");
}

TEST(ScratchBuffer, OnePairPerThread) {
  std::span<char> a = scratchBuffer(), b = scratchBuffer(Scratch::input);
  EXPECT_EQ(a.size(), size_t(256) << 10);
  EXPECT_EQ(b.size(), size_t(256) << 10);
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(scratchBuffer().data(), a.data()) << "reused, not allocated again";
  char* other = nullptr;
  std::thread([&] { other = scratchBuffer().data(); }).join();
  EXPECT_NE(other, a.data());
}

}  // namespace
}  // namespace tarv
