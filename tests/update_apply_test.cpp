// Installing files: staging, swapping by rename, the trash, modes, cache records and progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "manifest/path_set.h"
#include "support/game_fixture.h"
#include "support/hash_records.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

class ApplyTest : public test::GameTest {
 protected:
  std::vector<FileEntry> entries(const std::vector<StoreFile>& files) {
    test::stageObjects(u, files);
    return test::manifestOf(files).files();
  }

  HashCache cache;
};

TEST_F(ApplyTest, LastUserOfAnObjectTakesItByRename) {
  auto list = entries({{"a/one.txt", "shared"}, {"b/two.txt", "shared"}, {"three.txt", "shared"}});
  Path object = u.objectPath(list[0].SHA256);
  // A rename keeps the object's old time; a copy is a new file with the time of now.
  auto old =
      std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::hours(3);
  fs::last_write_time(object, old);
  auto objectTime = statPath(object)->mtimeNs;

  ASSERT_TRUE(u.apply(list, cache));
  for (auto rel : {"a/one.txt", "b/two.txt", "three.txt"}) EXPECT_EQ(read(rel), "shared") << rel;
  EXPECT_FALSE(fs::exists(object));
  auto mtime = [&](const char* rel) { return statPath(localPath(u.Root, rel))->mtimeNs; };
  EXPECT_NE(mtime("a/one.txt"), objectTime);
  EXPECT_NE(mtime("b/two.txt"), objectTime);
  EXPECT_EQ(mtime("three.txt"), objectTime);
  EXPECT_EQ(test::hashesOf(cache)["three.txt"].MTime, objectTime);
}

TEST_F(ApplyTest, ReplacesFilesAndDirectoriesKeepingTheOldInTheTrash) {
  tmp.write("game/Data/old.txt", "old content");
  tmp.write("game/Data/dir.bin/inside.txt", "installed before");
  auto list = entries({{"Data/new.txt", "fresh"}, {"Data/old.txt", "new content"}, {"Data/dir.bin", "file now"}});
  // The directory holds only a file that the installed build listed.
  installPlan plan;
  for (const char* p : {"Data/old.txt", "Data/dir.bin/inside.txt"}) plan.listed.insert(p);

  ASSERT_TRUE(u.apply(list, cache, plan));
  EXPECT_EQ(read("Data/new.txt"), "fresh");
  EXPECT_EQ(read("Data/old.txt"), "new content");
  EXPECT_EQ(read("Data/dir.bin"), "file now");
  auto names = trashNames();
  ASSERT_EQ(names.size(), 2u);
  // "<ns>-<index>-<base name>", the index counting the whole list.
  std::vector<std::string> tails;
  for (const auto& n : names) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(n, m, std::regex(R"(\d{19}-(\d+-.*))"))) << n;
    tails.push_back(m[1]);
    EXPECT_NEAR(double(std::stoll(n)), double(nowNs()), 60e9) << n;
  }
  std::sort(tails.begin(), tails.end());
  EXPECT_THAT(tails, ElementsAre("1-old.txt", "2-dir.bin"));
  for (const auto& n : names) {
    Path p = u.dir({"trash", n});
    if (n.ends_with("old.txt"))
      EXPECT_EQ(tmp.read(pathUTF8(p.lexically_relative(tmp.path()))), "old content");
    else
      EXPECT_TRUE(fs::exists(p / "inside.txt"));
  }
  EXPECT_THAT(leftovers(".tarvnew"), IsEmpty());
}

TEST_F(ApplyTest, DirectoryWithFilesNoBuildListedIsNeverMoved) {
  // What stands at the target Data/pack, and what the installed build listed.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"player's file beside a listed one",
       {{"Data/pack/a.bin", "a"}, {"Data/pack/my.esp", "mine"}},
       {"Data/pack/a.bin"}},
      {"player's file deeper down", {{"Data/pack/a.bin", "a"}, {"Data/pack/sub/my.esp", "mine"}}, {"Data/pack/a.bin"}},
      {"nothing installed before", {{"Data/pack/a.bin", "a"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(u.Root / "Data");
    for (const auto& [path, content] : c.files) tmp.write("game/" + path, content);
    auto list = entries({{"Data/pack", "a file now"}});
    installPlan plan;
    for (const std::string& p : c.listed) plan.listed.insert(p);
    auto r = u.apply(list, cache, plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "не заменить Data/pack: в каталоге есть файлы, которых не ставила ни одна сборка");
    EXPECT_TRUE(r.error().is(errPlayerDir));
    for (const auto& [path, content] : c.files) EXPECT_EQ(read(path), content) << path;
    // The object stays for the next run.
    EXPECT_TRUE(fs::exists(u.objectPath(list[0].SHA256)));
    EXPECT_THAT(leftovers(".tarvnew"), IsEmpty());
  }
}

TEST_F(ApplyTest, DirectoryOfListedFilesIsMatchedAsNtfsNamesThem) {
  // The installed build's paths against the names on disk, compared as a case-insensitive file system does.
  struct Case {
    const char* name;
    const char* listed;
    bool only;
  };
  tmp.write("game/Data/pack/sub/s.bin", "x");
  for (const Case& c :
       {Case{"as written", "Data/pack/sub/s.bin", true}, Case{"in another case", "DATA/Pack/SUB/S.BIN", true},
        Case{"long s, one name with s in uppercase", "Data/pack/sub/\u017F.bin", true},
        Case{"another name", "Data/pack/sub/t.bin", false}}) {
    SCOPED_TRACE(c.name);
    ListedPaths listed;
    listed.insert(c.listed);
    EXPECT_EQ(onlyListed(u.Root, u.Root / "Data/pack", listed), c.only);
  }
}

TEST_F(ApplyTest, StaleFileInTheWayOfADirectoryIsMovedFirst) {
  tmp.write("game/Data/pack", "a file of the installed build");
  tmp.write("game/Data/keep", "the player's file");
  auto list = entries({{"Data/pack/a.bin", "inside"}, {"Data/keep/b.bin", "blocked"}});
  installPlan plan;
  plan.stale = {"Other/x.txt", "Data/Pack"};
  plan.listed.insert("data/pack");
  plan.stamp = 1234;

  auto r = u.apply(list, cache, plan);
  ASSERT_FALSE(r);
  // The player's file is not stale: creating the directory fails as before.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("mkdir " + pathUTF8(localPath(u.Root, "Data/keep"))));
  EXPECT_EQ(read("Data/pack/a.bin"), "inside");
  EXPECT_EQ(read("Data/keep"), "the player's file");
  // The stale file is in the trash under its name in the stale list.
  EXPECT_THAT(trashNames(), ElementsAre("1234-s1-pack"));
  EXPECT_EQ(tmp.read("game/.tarv-update/trash/1234-s1-pack"), "a file of the installed build");
}

TEST_F(ApplyTest, RecordsCacheAndReportsProgressInOrder) {
  auto list = entries({{"bin/run.sh", "#!/bin/sh\n", true}, {"data.txt", "data"}, {"sub/more.txt", "more"}});
  // An earlier run's staged file is overwritten, not appended to.
  tmp.write("game/data.txt.tarvnew", "stale staging that is longer");
  ASSERT_TRUE(u.apply(list, cache));

  EXPECT_EQ(read("data.txt"), "data");
  EXPECT_THAT(statuses, ElementsAre("Установка"));
  EXPECT_THAT(progress, ElementsAre("apply 1/3", "apply 2/3", "apply 3/3"));
  EXPECT_THAT(leftovers(".tarvnew"), IsEmpty());
  ASSERT_EQ(cache.size(), 3u);
  for (const FileEntry& e : list) {
    auto info = statPath(localPath(u.Root, e.Path));
    ASSERT_TRUE(info);
    EXPECT_EQ(test::hashesOf(cache)[std::string(e.Path)].Size, info->size) << e.Path;
    EXPECT_EQ(test::hashesOf(cache)[std::string(e.Path)].MTime, info->mtimeNs) << e.Path;
    EXPECT_EQ(test::hashesOf(cache)[std::string(e.Path)].SHA, e.SHA256) << e.Path;
  }
}

TEST_F(ApplyTest, StopsAtAMissingObjectKeepingEarlierEntries) {
  auto list = entries({{"first.txt", "1"}, {"second.txt", "2"}});
  ASSERT_TRUE(fs::remove(u.objectPath(list[1].SHA256)));
  auto r = u.apply(list, cache);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("rename " + pathUTF8(u.objectPath(list[1].SHA256))));
  EXPECT_EQ(read("first.txt"), "1");
  EXPECT_FALSE(tmp.exists("game/second.txt"));
  EXPECT_THAT(progress, ElementsAre("apply 1/2"));
  EXPECT_TRUE(test::hashesOf(cache).contains("first.txt"));
  EXPECT_FALSE(test::hashesOf(cache).contains("second.txt"));
}

}  // namespace
}  // namespace tarv
