// The updater updates itself: a build that replaces the updater's own executable is installed by that executable
// while it runs from the game directory, and the new one then runs from there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "support/process_posix.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kPublish = TARV_PUBLISH_EXE;

std::string lastLine(const std::string& out) {
  auto lines = linesOf(out);
  return lines.empty() ? "" : lines.back();
}

ino_t inodeOf(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What the trash holds, by name.
std::vector<Path> trashOf(const Path& game) {
  std::vector<Path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(game / ".tarv-update" / "trash", ec)) out.push_back(e.path());
  return out;
}

// A game that ships its updater as bin/tarv-update, published with tarv-publish into a store directory that a
// loopback store serves.
struct ShippedUpdater {
  ShippedUpdater() {
    // Signed with the fixture key, which the test-key updaters trust; the file is what keygen writes.
    keyFile = dir.path() / "signing.key";
    writeFile(keyFile, "# test signing key\n" + encodeBase64(fixtureKey().seed) + "\n");
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(storeDir);
    store.serveDir(pathUTF8(storeDir));
  }

  // Publishes build n, which ships updater as bin/tarv-update beside a data file of its own.
  bool publish(int n, const std::string& updater) {
    const Path src = dir.path() / ("source" + std::to_string(n));
    writeFile(src / "bin" / "tarv-update", readFile(updater));
    fs::permissions(src / "bin" / "tarv-update", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    writeFile(src / "Data" / "world.txt", "the world of build " + std::to_string(n) + "\n");
    Proc p = runExe(kPublish, {"build", "--game", pathUTF8(src), "--store", pathUTF8(storeDir), "--channel", "stable",
                               "--build", std::to_string(n), "--key", pathUTF8(keyFile), "--created", "2024-05-01"});
    EXPECT_EQ(p.status, 0) << p.err;
    return p.status == 0;
  }

  // Runs the updater that the game directory holds, as the player starts it.
  Proc runInstalled(Args args, std::vector<std::string> env = {}) {
    return runExe(pathUTF8(updater()), args, {.env = std::move(env)});
  }

  Path updater() const { return game / "bin" / "tarv-update"; }

  TempDir dir;
  Path keyFile, storeDir = dir.path() / "store", game = dir.path() / "game";
  TestStore store;
};

TEST(SelfUpdate, TheRunningUpdaterInstallsItsSuccessorAndTheSuccessorRuns) {
  const std::string next = readFile(TARV_UPDATE_NEXT_EXE);
  ASSERT_FALSE(next.empty());
  struct Case {
    const char* name;
    std::string shipped;  // the updater of build 1, which the player starts
    std::string fault;    // TARV_FAULT of the run that replaces it (faulty updater only)
    bool keptInTrash;     // the replaced updater is still in the trash when that run ends
  } cases[] = {
      // Linux deletes a running program's file; the program runs on from the deleted file.
      {"the running file is deleted with the trash", TARV_UPDATE_TESTKEY_EXE, "", false},
      // Windows renames a running program's file but refuses to delete it: its trash entry fails to go as long as
      // it runs, and only the next run's emptying removes it.
      {"the running file cannot be deleted while it runs", TARV_UPDATE_FAULTY_EXE, "fail:remove:1:EACCES:-tarv-update",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShippedUpdater g;
    const std::string shipped = readFile(c.shipped);
    ASSERT_FALSE(shipped.empty());
    ASSERT_NE(sha256Of(shipped), sha256Of(next));

    // A fresh game directory holds the updater that build 1 ships, as the game's installer puts it there.
    ASSERT_TRUE(g.publish(1, c.shipped));
    writeFile(g.updater(), shipped);
    fs::permissions(g.updater(), fs::perms::owner_all);
    Proc first = g.runInstalled({"-server", g.store.url(), "-machine"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(lastLine(first.out), "OK 1");
    EXPECT_EQ(readFile(g.game / "Data" / "world.txt"), "the world of build 1\n");
    EXPECT_EQ(readFile(g.updater()), shipped);

    // Build 2 replaces the updater, and that updater installs it while it runs.
    ASSERT_TRUE(g.publish(2, TARV_UPDATE_NEXT_EXE));
    const ino_t running = inodeOf(g.updater());
    const Path heldElsewhere = g.dir.path() / "the running file";  // a second name that keeps the old file findable
    fs::create_hard_link(g.updater(), heldElsewhere);
    std::vector<std::string> env;
    if (!c.fault.empty()) env.push_back("TARV_FAULT=" + c.fault);
    Proc replacing = g.runInstalled({"-machine"}, env);
    EXPECT_EQ(replacing.status, 0) << replacing.out << replacing.err;
    EXPECT_EQ(lastLine(replacing.out), "OK 2") << replacing.out << replacing.err;
    EXPECT_NE(replacing.out.find("\nP apply 2 2\n"), std::string::npos) << replacing.out;
    EXPECT_EQ(readFile(g.game / "Data" / "world.txt"), "the world of build 2\n");
    EXPECT_EQ(readFile(g.updater()), next);
    EXPECT_NE(inodeOf(g.updater()), running) << "a new file takes the path; the running one is never written to";
    EXPECT_EQ(::access(g.updater().c_str(), X_OK), 0);
    EXPECT_TRUE(fs::exists(g.game / ".tarv-update" / "installed.json"));
    std::vector<Path> trash = trashOf(g.game);
    if (c.keptInTrash) {
      ASSERT_EQ(trash.size(), 1u);
      EXPECT_TRUE(trash[0].filename().string().ends_with("-tarv-update")) << trash[0];
      EXPECT_EQ(inodeOf(trash[0]), running) << "the trash holds the very file that ran";
      EXPECT_EQ(readFile(trash[0]), shipped);
      EXPECT_EQ(fs::hard_link_count(heldElsewhere), 2u);
    } else {
      EXPECT_TRUE(trash.empty());
      EXPECT_EQ(fs::hard_link_count(heldElsewhere), 1u) << "the old file is gone from the game directory";
    }

    // The new updater runs from the game directory: it is the next release, finds the game current and empties
    // the trash of its predecessor.
    Proc version = g.runInstalled({"-version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string(TARV_NEXT_BUILD_VERSION) + "\n");
    Proc after = g.runInstalled({"-machine"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_EQ(lastLine(after.out), "OK 2") << after.out;
    EXPECT_EQ(after.out.find("P download"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("P apply"), std::string::npos) << after.out;
    EXPECT_TRUE(trashOf(g.game).empty());
    EXPECT_EQ(fs::hard_link_count(heldElsewhere), 1u);
    EXPECT_EQ(readFile(g.updater()), next);
  }
}

}  // namespace
}  // namespace tarv::test
