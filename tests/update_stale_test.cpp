// Stale files: which old paths go, their move into the trash, empty directories, and emptying the trash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/error.h"
#include "support/game_fixture.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

Manifest build(std::vector<std::string> paths) {
  std::vector<StoreFile> files;
  for (auto& p : paths) files.push_back({p, "x"});
  return test::manifestOf(files);
}

TEST(StaleFiles, OldPathsThatTheNewBuildDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> oldPaths, newPaths, want;
  } cases[] = {
      {"dropped file", {"Data/a.txt", "Data/b.txt"}, {"Data/a.txt"}, {"Data/b.txt"}},
      {"kept in another case", {"Data/A.txt", "Ä/Ö.bin"}, {"data/a.txt", "ä/ö.BIN"}, {}},
      {"old order kept", {"z", "m", "a", "k"}, {"m"}, {"z", "a", "k"}},
      {"no old build", {}, {"a"}, {}},
      {"everything dropped", {"Mods/X/y.dat"}, {}, {"Mods/X/y.dat"}},
      // NTFS names ſ and S, ı and I alike: the new build's file is the old one, not a stale one.
      {"kept as NTFS folds it", {"Data/\u017F.txt", "Tarvol\u0131n.exe"}, {"Data/S.txt", "TARVOLIN.EXE"}, {}},
      {"kept by lowercase only", {"Data/\u212A.txt"}, {"Data/k.txt"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(staleFiles(build(c.oldPaths), build(c.newPaths)), c.want);
    // The same from the paths alone, as the pending list keeps them.
    EXPECT_EQ(staleFiles(c.oldPaths, build(c.newPaths)), c.want);
  }
  // Paths the policy rejects are never candidates, whatever an old installed.json holds.
  Manifest old = build({"ok.txt"});
  for (auto bad : {"../outside", "/etc/passwd", "a//b", "userdata/save.dat", ".tarv-update/hashes.json", "ok.txt.",
                   "ok.txt ", "mod/mp_session.yaml.", "u\u017Ferdata/save.dat", "aux.txt", "OK~1.TXT"})
    old.Files->push_back(FileEntry{old.keep(bad), 1, old.keep(test::sha256Of("x")), 1, "raw", false});
  EXPECT_THAT(staleFiles(old, build({})), ElementsAre("ok.txt"));
  std::vector<std::string> oldPaths;
  for (const FileEntry& e : old.files()) oldPaths.emplace_back(e.Path);
  EXPECT_THAT(staleFiles(oldPaths, build({})), ElementsAre("ok.txt"));
  // An installed.json without files.
  EXPECT_THAT(staleFiles(Manifest{}, build({"a"})), IsEmpty());
}

// readInstalled takes from the file what decoding the whole manifest gives: its build, its stale paths in order,
// every path it lists and, when asked, every file with its size; a repeated or null files member as the decoding
// reads it, an escaped path, a path the policy rejects (listed, never stale), a list long enough to be read in
// several batches (alone, followed by another files member, or with a text that only the full reader takes), and
// a damaged text refused.
TEST(ReadInstalled, TakesWhatDecodingTheManifestGives) {
  const Manifest current = build({"keep.txt", "Data/Same.bin", "Data/many/5.bin"});
  const std::string sha = test::sha256Of("x");
  auto entry = [&](std::string_view path, int64_t size) {
    return format(R"({"p":"%s","size":%d,"sha":"%s","z":1,"enc":"raw"})", path, size, sha);
  };
  const std::string two = entry("keep.txt", 1) + "," + entry("gone\\u00e4.txt", 2);
  std::string many = two;
  for (int i = 0; i < 5000; ++i) {
    many += ',';
    many += entry(i % 7 ? format("Data/many/%d.bin", i) : format("Data/many/\\u00e9%d.bin", i), i);
  }
  test::TempDir tmp;
  const Path file = tmp.path() / "installed.json";
  auto read = [&](const std::string& text, bool withFiles) {
    test::writeFile(file, text);
    return readInstalled(file, current, withFiles);
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"stale and kept, an escaped path",
       format(R"({"format":1,"build":4,"files":[%s,%s,%s]})", two, entry("data/same.BIN", 3), entry("../out", 4))},
      {"files repeated: the last wins", format(R"({"build":2,"files":[%s],"files":[%s]})", entry("old", 1), two)},
      {"files null", R"({"build":3,"files":null})"},
      {"no files", R"({"build":3})"},
      {"a list of several batches", format(R"({"build":5,"files":[ %s ],"signed":"x"})", many)},
      {"a list of several batches, then another", format(R"({"build":5,"files":[%s],"files":[%s]})", many, two)},
      {"another list, then one of several batches", format(R"({"files":[%s],"build":5,"files":[%s]})", two, many)},
      {"a list of several batches in a text only the full reader takes",
       format(R"({"build":6,"files":[%s],"note":1.5})", many)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest whole;
    ASSERT_TRUE(decodeManifest(std::string(c.text), whole));
    for (bool withFiles : {false, true}) {
      auto got = read(c.text, withFiles);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Build, whole.Build);
      EXPECT_EQ(got->stale, staleFiles(whole, current));
      EXPECT_EQ(got->listed.size(), whole.files().size());
      for (const FileEntry& e : whole.files()) EXPECT_TRUE(got->listed.contains(e.Path)) << e.Path;
      EXPECT_FALSE(got->listed.contains("Data/many/not-listed.bin"));
      std::vector<std::pair<std::string, int64_t>> files;
      if (withFiles)
        for (const FileEntry& e : whole.files()) files.emplace_back(e.Path, e.Size);
      EXPECT_EQ(got->files, files);
    }
  }
  EXPECT_THAT(read(format(R"({"build":4,"files":[%s,%s]})", two, entry("../out", 4)), false)->stale,
              ElementsAre("goneä.txt"));
  for (std::string_view damaged : {R"({"build":4,"files":[)", "", R"({"files":[1]})"})
    EXPECT_FALSE(read(std::string(damaged), false)) << damaged;
  EXPECT_FALSE(readInstalled(tmp.path() / "none.json", current, false));
}

// The installed build's paths kept against the current manifest answer as a set of them would: in any case,
// spelt as an entry or otherwise.
TEST(ListedPaths, AnswersAsASetOfThePaths) {
  const Manifest current = build({"Data/A.txt", "Data/b.txt", "c.txt"});
  ListedPaths listed(current);
  EXPECT_TRUE(listed.insert("Data/A.txt"));
  EXPECT_TRUE(listed.insert("DATA/B.TXT"));  // another spelling of an entry's path
  EXPECT_FALSE(listed.insert("gone.txt"));
  EXPECT_EQ(listed.size(), 3u);
  for (std::string_view p : {"Data/A.txt", "data/a.TXT", "Data/b.txt", "DATA/B.TXT", "Gone.txt"})
    EXPECT_TRUE(listed.contains(p)) << p;
  for (std::string_view p : {"c.txt", "Data", "other.txt"}) EXPECT_FALSE(listed.contains(p)) << p;
  // An entry by its bit, or by the other spelling kept for it; an entry of another manifest by its path; and
  // the same after the index is let go.
  const Manifest other = build({"gone.txt", "c.txt"});
  for (int dropped = 0; dropped < 2; ++dropped) {
    SCOPED_TRACE(dropped);
    EXPECT_TRUE(listed.contains(current.files()[0]));
    EXPECT_TRUE(listed.contains(current.files()[1]));
    EXPECT_FALSE(listed.contains(current.files()[2]));
    EXPECT_TRUE(listed.contains(other.files()[0]));
    EXPECT_FALSE(listed.contains(other.files()[1]));
    EXPECT_TRUE(listed.contains("data/b.txt"));
    listed.dropIndex();
  }
  const ListedPaths all = ListedPaths::all(current);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_TRUE(all.contains("C.TXT"));
  EXPECT_TRUE(all.contains(current.files()[2]));
  EXPECT_FALSE(ListedPaths().contains("c.txt"));
}

using RemoveStaleTest = test::GameTest;

TEST_F(RemoveStaleTest, MovesFileToTrashAndKeepsDirectoryThatStillHoldsFiles) {
  tmp.write("game/Data/a.txt", "a");
  tmp.write("game/Data/b.txt", "b");
  u.removeStale({"Data/b.txt"});
  EXPECT_FALSE(exists("Data/b.txt"));
  EXPECT_TRUE(exists("Data/a.txt"));
  auto names = trashNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{19}-s0-b\.txt)"))) << names[0];
  EXPECT_EQ(tmp.read("game/.tarv-update/trash/" + names[0]), "b");
}

TEST_F(RemoveStaleTest, DeletesEmptiedDirectoriesButNeverTheRoot) {
  for (bool trailingSlash : {false, true}) {
    SCOPED_TRACE(trailingSlash ? "root with trailing slash" : "root as is");
    if (trailingSlash) u.Root = pathFromUTF8(pathUTF8(tmp.path() / "game") + "/");
    tmp.write("game/Mods/X/y.dat", "y");
    tmp.write("game/Mods/X/Deep/z.dat", "z");
    u.removeStale({"Mods/X/y.dat", "Mods/X/Deep/z.dat"});
    EXPECT_FALSE(exists("Mods"));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "game"));
    EXPECT_EQ(trashNames().size(), 2u);
    u.cleanTrash();
  }
}

TEST_F(RemoveStaleTest, PlayersFilesKeepTheirDirectories) {
  tmp.write("game/Mods/X/y.dat", "build file");
  tmp.write("game/Mods/X/notes.txt", "player's own");
  tmp.write("game/Other/Sub/old.dat", "build file");
  tmp.write("game/Other/keep.cfg", "player's own");
  u.removeStale({"Mods/X/y.dat", "Other/Sub/old.dat"});
  EXPECT_FALSE(exists("Mods/X/y.dat"));
  EXPECT_EQ(tmp.read("game/Mods/X/notes.txt"), "player's own");
  EXPECT_FALSE(exists("Other/Sub"));
  EXPECT_EQ(tmp.read("game/Other/keep.cfg"), "player's own");
}

TEST_F(RemoveStaleTest, DirectoryWherePreviousBuildHadAFileIsLeftAlone) {
  // The player put a directory of their own where the old build had a file: none of it is build content.
  tmp.write("game/Data/shots/mine.png", "player's own");
  tmp.write("game/Data/old.txt", "build file");
  u.removeStale({"Data/shots", "Data/old.txt"});
  EXPECT_EQ(tmp.read("game/Data/shots/mine.png"), "player's own");
  auto names = trashNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("-s1-old.txt")) << names[0];
}

TEST_F(RemoveStaleTest, MissingFilesAreSkippedButCounted) {
  tmp.write("game/Keep/b.txt", "b");
  fs::create_directories(tmp.path() / "game/Empty");
  u.removeStale({"Empty/gone.txt", "Keep/b.txt"});
  auto names = trashNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("-s1-b.txt")) << names[0];
  // A failed move adds no candidates, so a directory the player emptied stays.
  EXPECT_TRUE(exists("Empty"));
  EXPECT_FALSE(exists("Keep"));
}

TEST_F(RemoveStaleTest, CleanTrashEmptiesItAndToleratesItsAbsence) {
  u.cleanTrash();  // no trash directory yet
  tmp.write("game/.tarv-update/trash/1-0-a.txt", "a");
  tmp.write("game/.tarv-update/trash/2-1-dir/deep/b.txt", "b");
  u.cleanTrash();
  EXPECT_TRUE(fs::is_directory(u.dir({"trash"})));
  EXPECT_THAT(trashNames(), IsEmpty());
}

}  // namespace
}  // namespace tarv
