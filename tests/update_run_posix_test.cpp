// The update run against a running engine: a copy of /bin/sleep runs as engine/openmw.exe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json_file.h"
#include "support/hash_records.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Copies the raw stream buffer, so NUL bytes in an executable survive. A file that cannot be
// opened gives an empty string, not an error.
std::string fileBytes(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test that needs a live process calls install before startEngine, because the process is
// spawned from the executable that install puts under the root. The engine entry is the same in
// the installed and the published build, so a refusal comes from the other files that have to
// change.
class RunningEngineTest : public test::StoreGameTest {
 protected:
  RunningEngineTest() { engine = StoreFile("engine/openmw.exe", fileBytes("/bin/sleep"), true); }
  ~RunningEngineTest() override {
    // The guard matters: kill with pid -1 would signal every process this user may signal. waitpid
    // then reaps the child, so no zombie outlives the test, even one that ended early on a failed
    // ASSERT.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Installs build 1 with its records, as a completed run leaves it.
  void install(const std::vector<StoreFile>& files) {
    // The files go to disk first, because the hash records below take their size and modification
    // time from there.
    test::writeTree(u.Root, files);
    Manifest m = test::manifestOf(files);
    test::StoredHashes cache;
    for (const FileEntry& e : m.files()) {
      auto info = statPath(localPath(u.Root, e.Path));
      cache[std::string(e.Path)] = test::storedHash{info->size, info->mtimeNs, std::string(e.SHA256)};
    }
    ASSERT_TRUE(writeJSON(u.dir({"installed.json"}), m));
    ASSERT_TRUE(writeJSON(u.dir({"hashes.json"}), cache));
  }
  // Spawns the installed copy by its full path, so the process really runs from inside the game
  // root. It sleeps for 60 seconds unless the destructor kills it sooner.
  void startEngine() {
    std::string exe = pathUTF8(localPath(u.Root, engine.path));
    char arg0[] = "openmw.exe", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    // posix_spawn returns an error number directly, with 0 for success, and fills in the pid that
    // the destructor needs.
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  StoreFile engine{"", ""};
  pid_t pid = -1;
};

TEST_F(RunningEngineTest, ChangedFileWaitsForTheGameToClose) {
  install({engine, {"readme.txt", "v1"}});
  test::publish(store, {engine, {"readme.txt", "v2"}});
  std::string installed = tmp.read("game/.tarv-update/installed.json");
  startEngine();
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "игра ещё запущена (engine\\openmw.exe) — закройте её, и обновление продолжится");
  // No request at all shows that the refusal came before the download, not after it.
  EXPECT_EQ(objectRequests(), 0u);
  EXPECT_EQ(tmp.read("game/readme.txt"), "v1");
  EXPECT_EQ(tmp.read("game/.tarv-update/installed.json"), installed);
}

// Nothing needs downloading here: old.txt is merely absent from the new build, and its removal
// alone must wait for the game.
TEST_F(RunningEngineTest, StaleFileWaitsForTheGameToClose) {
  install({engine, {"readme.txt", "v1"}, {"old.txt", "dropped"}});
  test::publish(store, {engine, {"readme.txt", "v1"}});
  startEngine();
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "игра ещё запущена (engine\\openmw.exe) — закройте её, и обновление продолжится");
  EXPECT_EQ(tmp.read("game/old.txt"), "dropped");
}

TEST_F(RunningEngineTest, GameStartedDuringTheDownloadStopsTheInstall) {
  install({engine, {"readme.txt", "v1"}});
  test::publish(store, {engine, {"readme.txt", "v2"}, {"big.bin", test::randomBytes(300000, 3)}});
  std::string installed = tmp.read("game/.tarv-update/installed.json");
  // The player starts the game once the first bytes have arrived (progress comes from several workers at once).
  std::once_flag started;
  u.Progress = [&](std::string_view phase, int64_t, int64_t) {
    // call_once keeps a second worker from spawning another engine, which would overwrite pid and
    // leave the first process running after the test.
    if (phase == "download") std::call_once(started, [this] { startEngine(); });
  };
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "игра ещё запущена (engine\\openmw.exe) — закройте её, и обновление продолжится");
  // Requests were made, so the run got past its start and was stopped only after downloading had
  // begun.
  EXPECT_GT(objectRequests(), 0u);
  EXPECT_EQ(tmp.read("game/readme.txt"), "v1");
  EXPECT_FALSE(fs::exists(u.Root / "big.bin"));
  EXPECT_EQ(tmp.read("game/.tarv-update/installed.json"), installed);
  // The download is kept for the run after the game has closed.
  EXPECT_FALSE(fs::is_empty(u.dir({"objects"})));
}

// With no file to replace or remove, the run succeeds although the engine is alive.
TEST_F(RunningEngineTest, UpToDateInstallationDoesNotAskTheGame) {
  install({engine, {"readme.txt", "v1"}});
  test::publish(store, {engine, {"readme.txt", "v1"}});
  startEngine();
  auto r = u.Run(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(objectRequests(), 0u);
}

// A stale file that cannot be moved (immutable here; held open without delete sharing on Windows) stays a
// candidate for the runs after, though installed.json no longer lists it.
TEST_F(RunningEngineTest, StaleFileThatCannotBeMovedIsTriedAgainLater) {
  install({{"readme.txt", "v1"}, {"Data/stuck.txt", "dropped"}});
  test::publish(store, {{"readme.txt", "v1"}});
  const std::string stuck = pathUTF8(localPath(u.Root, "Data/stuck.txt"));
  auto chattr = [&](const char* flag) { return std::system(("chattr " + std::string(flag) + " " + stuck).c_str()); };
  if (chattr("+i") != 0) GTEST_SKIP() << "this file system has no immutable files";
  auto first = u.Run(ctx);
  // The flag is cleared before any assertion, since a failed ASSERT would return and leave a file
  // that cannot be deleted.
  chattr("-i");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(tmp.read("game/Data/stuck.txt"), "dropped");
  EXPECT_EQ(tmp.read("game/.tarv-update/pending.json"), R"(["Data/stuck.txt"])");

  auto second = u.Run(ctx);
  ASSERT_TRUE(second) << second.error().message();
  // stuck.txt was the only file in Data, so the emptied directory goes with it.
  EXPECT_FALSE(fs::exists(u.Root / "Data"));
  EXPECT_FALSE(fs::exists(u.dir({"pending.json"})));
}

}  // namespace
}  // namespace tarv
