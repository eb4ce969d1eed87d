// Unpacking fetched objects: decoding, verification and filing, with no store involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/object_fixture.h"

namespace tarv {
namespace {

using namespace test;

// ---- unpack ----

struct UnpackCase {
  const char* name;
  std::string stored;  // the partial file
  FileEntry e;
  bool valid;
};

void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.name; }

std::vector<UnpackCase> unpackCases() {
  const std::string small = text(5000);
  const std::string big = text((1 << 20) + 123);  // more than one 1 MiB chunk
  const std::string noise = randomBytes(200000, 7);
  const std::string gz = gzip(small);

  std::vector<UnpackCase> cases;
  cases.push_back({"RawValid", noise, entry("a.bin", noise, noise, "raw"), true});
  cases.push_back({"RawEmptyValid", "", entry("empty", "", "", "raw"), true});
  cases.push_back({"RawLargeValid", big, entry("big.txt", big, big, "raw"), true});
  cases.push_back({"GzipValid", gz, entry("a.txt", small, gz, "gz"), true});
  const std::string bigGz = gzip(big);
  cases.push_back({"GzipLargeValid", bigGz, entry("big.txt", big, bigGz, "gz"), true});
  {
    std::string two = gzip(small.substr(0, 1000)) + gzip(small.substr(1000));
    cases.push_back({"GzipMultiMemberValid", two, entry("m.txt", small, two, "gz"), true});
  }
  {
    // The manifest names the content without its last byte: only the size tells them apart.
    FileEntry e = entry("a.txt", small.substr(0, small.size() - 1), gz, "gz");
    cases.push_back({"GzipOneByteLonger", gz, e, false});
  }
  {
    FileEntry e = entry("a.bin", noise.substr(0, noise.size() - 1), noise, "raw");
    cases.push_back({"RawOneByteLonger", noise, e, false});
  }
  {
    FileEntry e = entry("a.txt", small, gz, "gz");
    e.Size += 1;
    cases.push_back({"GzipOneByteShorter", gz, e, false});
  }
  cases.push_back({"GzipEmptyFile", "", entry("e", "", "", "gz"), false});
  {
    std::string bad = gz;
    bad[bad.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
    cases.push_back({"GzipDamagedChecksum", bad, entry("a.txt", small, bad, "gz"), false});
  }
  {
    std::string bad = gz;
    bad[bad.size() - 2] ^= 0x01;  // inside the length of the trailer
    cases.push_back({"GzipDamagedLength", bad, entry("a.txt", small, bad, "gz"), false});
  }
  {
    std::string cut = gz.substr(0, gz.size() - 5);
    cases.push_back({"GzipTruncated", cut, entry("a.txt", small, cut, "gz"), false});
  }
  {
    std::string trailing = gz + std::string(8, '\0');
    cases.push_back({"GzipTrailingGarbage", trailing, entry("a.txt", small, trailing, "gz"), false});
  }
  {
    std::string partialHeader = gz + gz.substr(0, 4);
    cases.push_back({"GzipSecondHeaderCut", partialHeader, entry("a.txt", small, partialHeader, "gz"), false});
  }
  cases.push_back({"GzipNoHeader", small, entry("a.txt", small, small, "gz"), false});
  {
    FileEntry e = entry("a.bin", noise, noise, "raw");
    e.SHA256 = test::lasting(sha("something else"));
    cases.push_back({"RawWrongHash", noise, e, false});
  }
  {
    FileEntry e = entry("a.bin", noise, noise, "raw");
    e.Size += 1;
    cases.push_back({"RawShorter", noise, e, false});
  }
  return cases;
}

class Unpack : public UpdaterTest, public ::testing::WithParamInterface<UnpackCase> {};

TEST_P(Unpack, VerifiesAndFiles) {
  const UnpackCase& c = GetParam();
  // The content the entry's hash names, for checking a valid result.
  Path partial = writePartial(c.e, c.stored);
  Path object = u.objectPath(c.e.SHA256);
  // A second name for the partial file tells whether the object is that very file or a copy.
  Path witness = withSuffix(partial, ".witness");
  std::filesystem::create_hard_link(partial, witness);
  auto st = u.unpack(partial, c.e);
  if (c.valid) {
    ASSERT_TRUE(st) << st.error().message();
    std::string got = readAll(object);
    EXPECT_EQ(int64_t(got.size()), c.e.Size);
    EXPECT_EQ(sha(got), c.e.SHA256);
    EXPECT_EQ(std::filesystem::equivalent(witness, object), c.e.Enc == "raw") << "a raw object is never copied";
  } else {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errCorrupt)) << st.error().message();
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(errCorrupt.message()));
    EXPECT_FALSE(present(object));
  }
  EXPECT_FALSE(present(withSuffix(object, ".tmp")));
  // Once filed, the stored bytes are gone (a raw object is its partial file renamed); a refused partial file
  // is left to the caller.
  EXPECT_EQ(present(partial), !c.valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, Unpack, ::testing::ValuesIn(unpackCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, UnpackDecoderErrorsWrapTheCause) {
  std::string gz = gzip(text(1000));
  std::string trailing = gz + "junk";
  FileEntry e = entry("a.txt", text(1000), trailing, "gz");
  auto st = u.unpack(writePartial(e, trailing), e);
  ASSERT_FALSE(st);
  // The cause follows the corrupt text after a colon; a size or hash mismatch is errCorrupt alone.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith(errCorrupt.message() + ": "));

  FileEntry wrong = entry("b.txt", "abc", "abc", "raw");
  wrong.SHA256 = test::lasting(sha("abd"));
  auto st2 = u.unpack(writePartial(wrong, "abc"), wrong);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), errCorrupt.message());
}

TEST_F(UpdaterTest, UnpackMissingPartialIsNotCorrupt) {
  FileEntry e = entry("a.bin", "abc", "abc", "raw");
  auto st = u.unpack(withSuffix(u.objectPath(e.SHA256), ".part"), e);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(errCorrupt)) << "a local failure is retried";
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("open "));
}

TEST_F(UpdaterTest, UnpackReplacesLeftovers) {
  const std::string content = text(3000);
  FileEntry e = entry("a.txt", content, content, "raw");
  Path object = u.objectPath(e.SHA256);
  // A longer .tmp from an interrupted attempt is truncated, and an object of that name is replaced.
  writePartial(e, std::string(10000, 'x'));
  ASSERT_TRUE(renamePath(withSuffix(object, ".part"), withSuffix(object, ".tmp")));
  auto st = u.unpack(writePartial(e, content), e);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readAll(object), content);
}

}  // namespace
}  // namespace tarv
