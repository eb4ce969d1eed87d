// Installing files on POSIX systems: file modes, and a target that cannot be moved aside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/game_fixture.h"
#include "support/hash_records.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

class ApplyPosixTest : public test::GameTest {
 protected:
  std::vector<FileEntry> entries(const std::vector<test::StoreFile>& files) {
    test::stageObjects(u, files);
    return test::manifestOf(files).files();
  }
  unsigned mode(std::string_view rel) const {
    struct stat st {};
    ::stat(localPath(u.Root, rel).c_str(), &st);
    return st.st_mode & 07777;
  }

  HashCache cache;
};

TEST_F(ApplyPosixTest, ExecutableEntriesGetMode0755AndOthers0644) {
  // Objects arrive with whatever mode the download left; copies and renames alike end with the entry's mode.
  auto list = entries(
      {{"bin/run.sh", "#!/bin/sh\n", true}, {"bin/run2.sh", "#!/bin/sh\n", true}, {"data.txt", "data"}, {"tool", "x"}});
  for (const auto& e : list) fs::permissions(u.objectPath(e.SHA256), fs::perms(0600));
  tmp.write("game/tool", "old executable");
  fs::permissions(localPath(u.Root, "tool"), fs::perms(0755));
  ASSERT_TRUE(u.apply(list, cache));
  EXPECT_EQ(mode("bin/run.sh"), 0755u);
  EXPECT_EQ(mode("bin/run2.sh"), 0755u);
  EXPECT_EQ(mode("data.txt"), 0644u);
  EXPECT_EQ(mode("tool"), 0644u);
}

TEST_F(ApplyPosixTest, TargetThatCannotBeMovedAsideStaysAndIsReported) {
  // With the trash on another file system, moving the old file into it fails even for root.
  char other[] = "/dev/shm/tarv-trash-XXXXXX";
  struct stat shm, here;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      !::mkdtemp(other))
    GTEST_SKIP() << "needs a writable /dev/shm on another file system than " << tmp.path();
  struct Cleanup {
    Path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{other};
  fs::create_directory_symlink(other, u.dir({"trash"}));

  tmp.write("game/Data/locked.txt", "old");
  // The old file would then wait next to its target, but a directory that is not empty stands at that name.
  tmp.write("game/Data/locked.txt.tarvold/x", "in the way");
  auto list = entries({{"Data/first.txt", "1"}, {"Data/locked.txt", "new"}, {"Data/third.txt", "3"}});
  auto r = u.apply(list, cache);
  ASSERT_FALSE(r);
  Path target = localPath(u.Root, "Data/locked.txt");
  EXPECT_EQ(r.error().message(), "не заменить Data/locked.txt: rename " + pathUTF8(target) + " " + pathUTF8(target) +
                                     ".tarvold: Is a directory");
  EXPECT_EQ(read("Data/locked.txt"), "old");
  EXPECT_EQ(read("Data/first.txt"), "1");
  EXPECT_FALSE(tmp.exists("game/Data/third.txt"));
  EXPECT_THAT(leftovers(".tarvnew"), IsEmpty());
  EXPECT_THAT(progress, ElementsAre("apply 1/3"));
  EXPECT_FALSE(test::hashesOf(cache).contains("Data/locked.txt"));
  // Later entries keep their objects for the next run.
  EXPECT_TRUE(fs::exists(u.objectPath(list[2].SHA256)));
}

// A directory of the game that the player moved to another volume (tmpfs here) and left as a link in its place.
class OtherVolume {
 public:
  OtherVolume() {
    char tmpl[] = "/dev/shm/tarv-volume-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~OtherVolume() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const Path& path() const { return path_; }

 private:
  Path path_;
};

TEST_F(ApplyPosixTest, DirectoryOnAnotherVolumeIsInstalledByCopyAndKeepsTheOldFileAside) {
  OtherVolume vol;
  ASSERT_FALSE(vol.path().empty());
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(u.Root.c_str(), &a), 0);
  ASSERT_EQ(::stat(vol.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same volume as the temporary directory";
  fs::create_symlink(vol.path(), u.Root / "Data");
  tmp.write("game/Data/old.txt", "old");
  // A stale file of the installed build where a directory must go: it cannot reach the trash, so it is deleted.
  tmp.write("game/Data/pack", "stale");
  auto list = entries({{"Data/old.txt", "new"},
                       {"Data/pack/x.bin", "in a file's place"},
                       {"Data/sub/added.txt", "added"},
                       {"top.txt", "top"}});
  installPlan plan;
  plan.stale = {"Data/pack"};
  plan.listed.insert("Data/pack");

  auto r = u.apply(list, cache, plan);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read("Data/old.txt"), "new");
  EXPECT_EQ(read("Data/pack/x.bin"), "in a file's place");
  EXPECT_EQ(read("Data/sub/added.txt"), "added");
  EXPECT_EQ(read("top.txt"), "top");
  EXPECT_THAT(leftovers(".tarvold"), IsEmpty());
  EXPECT_THAT(leftovers(".tarvnew"), IsEmpty());
  EXPECT_THAT(test::objectFiles(u), IsEmpty()) << "objects copied across are removed";
  EXPECT_EQ(test::hashesOf(cache)["Data/old.txt"].Size, 3);
}

TEST_F(ApplyPosixTest, OldFileKeptAsideIsPutBackAtTheNextStart) {
  // A kill between the two renames on another volume leaves the old file next to its target: the install is
  // undone from it, whether or not the new file had taken its place, and the new file's content is kept.
  for (bool newInPlace : {false, true}) {
    SCOPED_TRACE(newInPlace ? "after the new file took its place" : "before it");
    fs::remove_all(u.Root);
    tmp.write("game/Data/old.txt", "old");
    auto list = entries({{"Data/old.txt", "new"}});
    installPlan plan;
    auto journal = u.beginInstall(Manifest{}, list, plan);
    ASSERT_TRUE(journal) << journal.error().message();
    fs::rename(u.Root / "Data/old.txt", u.Root / "Data/old.txt.tarvold");
    if (newInPlace) fs::rename(u.objectPath(list[0].SHA256), u.Root / "Data/old.txt");
    EXPECT_EQ(u.settleInstall(Context()), settled::undone);
    EXPECT_EQ(read("Data/old.txt"), "old");
    EXPECT_THAT(leftovers(".tarvold"), IsEmpty());
    EXPECT_FALSE(fs::exists(u.dir({"swaps.json"})));
    EXPECT_TRUE(fs::exists(u.objectPath(list[0].SHA256)));
  }
}

}  // namespace
}  // namespace tarv
