// The local comparison: which entries need new content, and when the hash cache spares reading a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/game_fixture.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ProgressCall {
  std::string phase;
  int64_t done, total;
};

class CompareTest : public test::GameTest {
 protected:
  CompareTest() {
    // Compare reports on one thread; the calls keep their numbers.
    u.Progress = [this](std::string_view phase, int64_t done, int64_t total) {
      calls.push_back({std::string(phase), done, total});
    };
  }

  Path local(std::string_view rel) const { return localPath(u.Root, rel); }
  void write(std::string_view rel, std::string_view content) { tmp.write(format("game/%s", rel), content); }
  void writeCache(std::string_view json) { tmp.write("game/.tarv-update/hashes.json", json); }
  // Sets the modification time of a file to a whole second some hours back, which every file system keeps exactly.
  void setMTime(std::string_view rel, int hoursBack) {
    std::filesystem::last_write_time(local(rel), anchor - std::chrono::hours(hoursBack));
  }
  int64_t mtimeOf(std::string_view rel) const {
    auto info = statPath(local(rel));
    return info ? info->mtimeNs : -1;
  }
  static std::vector<std::string> paths(const std::vector<FileEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Path);
    return out;
  }
  // Progress reports that came from reading a file rather than from finishing an entry.
  size_t reportsFor(int64_t entries) const { return calls.size() - size_t(entries); }

  const std::filesystem::file_time_type anchor =
      std::chrono::time_point_cast<std::chrono::seconds>(std::filesystem::file_time_type::clock::now());
  std::vector<ProgressCall> calls;
};

TEST_F(CompareTest, ListsEntriesWhoseFileIsMissingOrDifferent) {
  std::vector<StoreFile> build = {
      {"Data/missing.bin", "m"},      {"Data/dir.bin", "d"},         {"Data/short.bin", "longer"},
      {"Data/same.bin", "same text"}, {"Data/edited.bin", "before"}, {"Data/twin1.bin", "twin"},
      {"Data/twin2.bin", "twin"},
  };
  write("Data/dir.bin/inner", "x");
  write("Data/short.bin", "short");
  write("Data/same.bin", "same text");
  write("Data/edited.bin", "after!");  // same size, other content
  write("Data/twin1.bin", "twin");
  write("Data/twin2.bin", "twix");
  // A stale record for a file whose size no longer matches must go.
  writeCache(format(R"({"Data/short.bin":{"size":6,"mtime":1,"sha":"%s"}})", test::sha256Of("longer")));

  auto r = u.compare(test::manifestOf(build));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(paths(r->changed),
              ElementsAre("Data/missing.bin", "Data/dir.bin", "Data/short.bin", "Data/edited.bin", "Data/twin2.bin"));
  EXPECT_EQ(r->changed[0].SHA256, test::sha256Of("m"));
  std::vector<std::string> cached;
  for (const auto& [p, rec] : r->cache) cached.push_back(p);
  EXPECT_THAT(cached, ElementsAre("Data/edited.bin", "Data/same.bin", "Data/twin1.bin", "Data/twin2.bin"));
  EXPECT_EQ(r->cache["Data/edited.bin"].SHA, test::sha256Of("after!"));
  EXPECT_EQ(r->cache["Data/twin2.bin"].SHA, test::sha256Of("twix"));
  auto info = statPath(local("Data/same.bin"));
  ASSERT_TRUE(info);
  EXPECT_EQ(r->cache["Data/same.bin"].Size, 9);
  EXPECT_EQ(r->cache["Data/same.bin"].MTime, info->mtimeNs);
  EXPECT_THAT(statuses, ElementsAre("Проверка файлов"));
  // Only the four files that were hashed report reading; missing, directory and resized ones are not opened.
  EXPECT_EQ(reportsFor(7), 4u);
}

TEST_F(CompareTest, TrustsMatchingCacheRecordWithoutReading) {
  std::vector<StoreFile> build = {{"a.dat", "original"}};
  write("a.dat", "original");
  setMTime("a.dat", 5);
  const int64_t recorded = mtimeOf("a.dat");
  auto first = u.compare(test::manifestOf(build));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->changed.empty());
  ASSERT_TRUE(writeJSON(u.dir({"hashes.json"}), first->cache));

  // Same size, same time, other content: only reading the file could notice.
  write("a.dat", "tampered");
  setMTime("a.dat", 5);
  ASSERT_EQ(mtimeOf("a.dat"), recorded);
  calls.clear();
  auto second = u.compare(test::manifestOf(build));
  ASSERT_TRUE(second);
  EXPECT_THAT(second->changed, IsEmpty());
  EXPECT_EQ(second->cache["a.dat"].SHA, test::sha256Of("original"));
  EXPECT_EQ(reportsFor(1), 0u);

  // The verify flag reads it and finds the change.
  u.Verify = true;
  auto verified = u.compare(test::manifestOf(build));
  ASSERT_TRUE(verified);
  EXPECT_THAT(paths(verified->changed), ElementsAre("a.dat"));
  EXPECT_EQ(verified->cache["a.dat"].SHA, test::sha256Of("tampered"));
}

TEST_F(CompareTest, TouchedFileIsHashedAgainAndRecorded) {
  std::vector<StoreFile> build = {{"a.dat", "content"}};
  write("a.dat", "content");
  setMTime("a.dat", 7);
  auto first = u.compare(test::manifestOf(build));
  ASSERT_TRUE(first);
  ASSERT_TRUE(writeJSON(u.dir({"hashes.json"}), first->cache));

  setMTime("a.dat", 6);
  ASSERT_NE(mtimeOf("a.dat"), first->cache["a.dat"].MTime);
  calls.clear();
  auto second = u.compare(test::manifestOf(build));
  ASSERT_TRUE(second);
  EXPECT_THAT(second->changed, IsEmpty());
  EXPECT_EQ(reportsFor(1), 1u);
  const hashEntry& rec = second->cache["a.dat"];
  EXPECT_EQ(rec.MTime, mtimeOf("a.dat"));
  EXPECT_EQ(rec.Size, 7);
  EXPECT_EQ(rec.SHA, test::sha256Of("content"));
}

TEST_F(CompareTest, VerifyStartsFromAnEmptyCache) {
  std::vector<StoreFile> build = {{"a.dat", "good"}};
  write("a.dat", "good");
  auto info = statPath(local("a.dat"));
  ASSERT_TRUE(info);
  // A record that lies about the content, and one for a path the build does not list.
  writeCache(format(R"({"a.dat":{"size":4,"mtime":%d,"sha":"%s"},"other":{"size":1,"mtime":1,"sha":"%s"}})",
                    info->mtimeNs, test::sha256Of("evil"), test::sha256Of("o")));

  auto trusting = u.compare(test::manifestOf(build));
  ASSERT_TRUE(trusting);
  EXPECT_THAT(paths(trusting->changed), ElementsAre("a.dat"));
  EXPECT_TRUE(trusting->cache.contains("other"));

  u.Verify = true;
  auto verified = u.compare(test::manifestOf(build));
  ASSERT_TRUE(verified);
  EXPECT_THAT(verified->changed, IsEmpty());
  ASSERT_EQ(verified->cache.size(), 1u);
  EXPECT_EQ(verified->cache["a.dat"].SHA, test::sha256Of("good"));
}

TEST_F(CompareTest, CacheFileThatIsNoObjectLeavesCacheEmpty) {
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"null", "null"}, {"array", "[1,2]"}, {"string", "\"x\""}, {"number", "5"}, {"garbage", "{\"a.dat\":"},
  };
  std::vector<StoreFile> build = {{"a.dat", "good"}};
  write("a.dat", "good");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeCache(c.json);
    calls.clear();
    auto r = u.compare(test::manifestOf(build));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->changed, IsEmpty());
    EXPECT_EQ(r->cache.size(), 1u);
    EXPECT_EQ(reportsFor(1), 1u);  // nothing was trusted, so the file was read
  }
}

TEST_F(CompareTest, ProgressCountsManifestSizesUpToTheTotal) {
  std::string big(int64_t(2.5 * (1 << 20)), 'b');
  std::vector<StoreFile> build = {{"gone.bin", "12345"}, {"big.bin", big}, {"small.bin", "abc"}};
  write("big.bin", big);
  write("small.bin", "abc");
  auto r = u.compare(test::manifestOf(build));
  ASSERT_TRUE(r);
  const int64_t total = 5 + int64_t(big.size()) + 3;
  std::vector<int64_t> done;
  for (const auto& c : calls) {
    EXPECT_EQ(c.phase, "check");
    EXPECT_EQ(c.total, total);
    done.push_back(c.done);
  }
  const int64_t mib = 1 << 20;
  const int64_t afterBig = 5 + int64_t(big.size());
  EXPECT_THAT(done, ElementsAre(5, 5 + mib, 5 + 2 * mib, afterBig, afterBig, total, total));
}

TEST(HashFile, DigestsAndReportsEveryChunk) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string content;
    std::vector<int64_t> reports;
  } cases[] = {
      {"empty", "", {}},
      {"abc", "abc", {3}},
      {"two and a half chunks", std::string((5 << 20) / 2, 'z'), {1 << 20, 2 << 20, (5 << 20) / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path p = tmp.write("f", c.content);
    std::vector<int64_t> got;
    auto h = hashFile(p, [&](int64_t n) { got.push_back(n); });
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, test::sha256Of(c.content));
    EXPECT_EQ(got, c.reports);
  }
  EXPECT_EQ(*hashFile(tmp.write("g", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashFile, MissingFileIsAnOpenError) {
  test::TempDir tmp;
  auto missing = hashFile(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open " + pathUTF8(tmp.path() / "nope") + ": "));
}

}  // namespace
}  // namespace tarv
