// A game on a real small disk (a tmpfs of 2 MiB, where the tests may mount one): the room asked of the system,
// a run that cannot fit stopped before it fetches, and a disk that fills up during the download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "support/store_fixture.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using ::testing::StartsWith;

constexpr int64_t MiB = 1 << 20;

class SmallDiskTest : public test::StoreGameTest {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", u.Root.c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(u.Root.c_str(), MNT_DETACH);
  }
  // Gives the disk more room, keeping what it holds.
  void grow(const char* size) {
    ASSERT_EQ(::mount("tmpfs", u.Root.c_str(), "tmpfs", MS_REMOUNT, format("size=%s", size).c_str()), 0)
        << std::strerror(errno);
  }
  // The Range of every request for an object, "" for none.
  std::vector<std::string> objectRanges() const {
    std::vector<std::string> out;
    for (const auto& r : store.requests())
      if (r.path.starts_with("/objects/")) out.push_back(r.range);
    return out;
  }
  bool mounted = false;
};

TEST_F(SmallDiskTest, TheSystemsFigures) {
  auto small = diskSpace(u.Root);
  auto outside = diskSpace(tmp.path());
  ASSERT_TRUE(small && outside);
  EXPECT_EQ(small->free, 2 * MiB) << "an empty tmpfs of 2 MiB";
  EXPECT_NE(small->volume, outside->volume);
  test::writeFile(u.Root / "f.bin", std::string(MiB, 'x'));
  auto after = diskSpace(u.Root);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->free, MiB);
  EXPECT_EQ(after->volume, small->volume);
}

TEST_F(SmallDiskTest, AnUpdateThatCannotFitFetchesNothing) {
  test::BuildOptions opt;
  opt.enc = "raw";
  test::publish(store, {StoreFile("Data/big.bin", test::randomBytes(3 * MiB, 1))}, opt);
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  // The state files written so far take a page or two of the 2 MiB.
  EXPECT_THAT(r.error().message(), StartsWith("не хватает места на диске: нужно 3.0 МБ, свободно 1.9 МБ"));
  EXPECT_EQ(objectRanges().size(), 0u);
}

// The room asked of the system is made to look ample, so that the disk fills up during the download: the run
// stops at the first failed write, after one request, and once there is room the next run asks only for the rest.
TEST_F(SmallDiskTest, ADiskThatFillsUpStopsTheDownloadAndTheNextRunResumes) {
  u.space = [](const Path&) -> Result<DiskSpace> { return DiskSpace{int64_t(1) << 40, 1}; };
  struct Case {
    const char* name;
    std::string enc;
    std::string failing;  // the files whose write may fail, as a pattern
  } cases[] = {
      {"raw", "raw", R"(\.part)"},
      {"gz", "gz", R"(\.(part|tmp))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty disk of 2 MiB again.
    auto list = listDir(u.Root);
    ASSERT_TRUE(list);
    for (const Path& p : *list) ASSERT_TRUE(removeAll(p));
    grow("2m");
    test::BuildOptions opt;
    opt.enc = c.enc;
    opt.build = int64_t(&c - cases) + 1;
    // Incompressible: stored as large as it is, the gz object and its decoded content both near 1.5 MiB.
    const std::string content = test::randomBytes(c.enc == "raw" ? 3 * MiB : 3 * MiB / 2, unsigned(opt.build));
    test::publish(store, {StoreFile("Data/big.bin", content)}, opt);
    const size_t before = objectRanges().size();

    auto r = u.Run(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::regex_match(r.error().message(),
                                 std::regex("не скачать Data/big\\.bin: write " + pathUTF8(u.dir({"objects"})) +
                                            "/[0-9a-f]{2}/[0-9a-f]{64}" + c.failing + ": " + std::strerror(ENOSPC))))
        << r.error().message();
    EXPECT_FALSE(r.error().is(errCorrupt));
    EXPECT_EQ(objectRanges().size() - before, 1u) << "not retried";
    const Path part = Path(u.objectPath(test::sha256Of(content))).concat(".part");
    auto held = statPath(part);
    ASSERT_TRUE(held) << "the stored bytes are kept";
    EXPECT_GT(held->size, 0);
    EXPECT_FALSE(statPath(Path(u.objectPath(test::sha256Of(content))).concat(".tmp")));

    grow("16m");
    auto next = u.Run(ctx);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(test::readFile(localPath(u.Root, "Data/big.bin")), content);
    std::vector<std::string> ranges = objectRanges();
    ranges.erase(ranges.begin(), ranges.begin() + std::ptrdiff_t(before));
    EXPECT_THAT(ranges, ::testing::ElementsAre("", format("bytes=%d-", held->size)));
  }
}

}  // namespace
}  // namespace tarv
