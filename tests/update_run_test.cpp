// The whole update run: order of the phases, the state directory and what a failure leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/json_file.h"
#include "manifest/keys.h"
#include "platform/crypto.h"
#include "platform/probes.h"
#include "support/hash_records.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

// The name in the trash of a file an install replaced (index i) or removed (index "s" i), as an undo looks for it.
std::string trashed(int64_t stamp, std::string_view index, const Path& target) {
  return format("%d-%s-%s", stamp, index, pathUTF8(target.filename()));
}

using test::StoreFile;
using test::TestStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class RunTest : public test::StoreGameTest {
 protected:
  // A root without a state directory: the run makes it.
  RunTest() { fs::remove(u.dir()); }

  std::string stateFile(std::string_view name) const { return tmp.read(format("game/.tarv-update/%s", name)); }
  void putStateFile(std::string_view name, std::string_view text) {
    tmp.write(format("game/.tarv-update/%s", name), text);
  }
  // Every file under the root whose name ends in one of the leftovers of an interrupted run.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(u.Root)) {
      std::string p = e.path().string();
      if (p.ends_with(".tarvnew") || p.ends_with(".part") || p.ends_with(".tmp")) out.push_back(p);
    }
    return out;
  }
  // The tree as installed by a completed run of build `b`, records included.
  Manifest installed(const std::vector<StoreFile>& files, int64_t b) {
    test::writeTree(u.Root, files);
    fs::create_directories(u.dir());
    test::BuildOptions opt;
    opt.build = b;
    Manifest m = test::manifestOf(files, opt);
    test::StoredHashes cache;
    for (const FileEntry& e : m.files()) {
      auto info = statPath(localPath(u.Root, e.Path));
      cache[std::string(e.Path)] = test::storedHash{info->size, info->mtimeNs, std::string(e.SHA256)};
    }
    EXPECT_TRUE(writeJSON(u.dir({"installed.json"}), m));
    EXPECT_TRUE(writeJSON(u.dir({"hashes.json"}), cache));
    EXPECT_TRUE(writeJSON(u.dir({"state.json"}), state{b}));
    return m;
  }
  Manifest publish(const std::vector<StoreFile>& files, int64_t b) {
    test::BuildOptions opt;
    opt.build = b;
    return test::publish(store, files, opt);
  }
};

const std::vector<StoreFile> kBuild1 = {
    {"engine/openmw.exe", "MZ engine v1", true},
    {"Data/models/a.bin", std::string(300'000, 'a')},
    {"Data/dropped.txt", "only in build 1"},
    {"Mods/Old/x.dat", "old mod"},
    {"readme.txt", "v1"},
};
const std::vector<StoreFile> kBuild2 = {
    {"engine/openmw.exe", "MZ engine v2", true},
    {"Data/models/a.bin", std::string(300'000, 'a')},
    {"Data/models/b.bin", std::string(200'000, 'b'), false, "raw"},
    {"Data/copy.bin", std::string(200'000, 'b')},
    {"readme.txt", "v2"},
};

TEST_F(RunTest, FreshInstallation) {
  Manifest m = publish(kBuild2, 2);
  auto r = u.Run(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(encodeJSON(*r), encodeJSON(m));
  for (const StoreFile& f : kBuild2) EXPECT_EQ(read(f.path), f.content) << f.path;
  EXPECT_EQ(stateFile("installed.json"), encodeJSON(m));
  EXPECT_EQ(stateFile("state.json"), R"({"maxBuild":2})");
  test::StoredHashes cache;
  ASSERT_TRUE(readJSON(u.dir({"hashes.json"}), cache));
  ASSERT_EQ(cache.size(), kBuild2.size());
  for (const FileEntry& e : m.files()) EXPECT_EQ(cache[std::string(e.Path)].SHA, e.SHA256) << e.Path;
  EXPECT_FALSE(fs::exists(u.dir({"objects"})));
  EXPECT_THAT(trashNames(), IsEmpty());
  EXPECT_THAT(leftovers(), IsEmpty());
  // Two entries share one object: it is fetched once.
  EXPECT_EQ(objectRequests(), 4u);
  EXPECT_THAT(statuses,
              ElementsAre("Проверка обновлений", "Проверка файлов", StartsWith("Загрузка: 4 файлов"), "Установка"));
}

// A download of many objects puts them on disk in one flush of their file system where the system has one (Linux),
// else one flush each, and a failure of that flush fails the run before anything is installed.
TEST_F(RunTest, ManyObjectsAreFlushedTogether) {
  std::vector<StoreFile> many;
  for (int i = 0; i < 1100; ++i) many.push_back({format("Data/many/%d.txt", i), format("file %d", i)});
  publish(many, 2);
  static std::atomic<int> objectSyncs, wholeSyncs;
  static std::atomic<bool> failWhole;
  objectSyncs = wholeSyncs = 0;
  failWhole = true;
  setFsFaultHook([](FsChange op, const Path& p) {
    if (op != FsChange::sync) return 0;
    const bool whole = p.filename() == "objects";
    if (whole)
      ++wholeSyncs;
    else if (p.parent_path().parent_path().filename() == "objects")
      ++objectSyncs;
    return whole && failWhole ? EIO : 0;
  });
  auto failed = u.Run(ctx);
  const bool installed = exists("Data/many/0.txt");
  failWhole = false;
  auto r = u.Run(ctx);
  setFsFaultHook(nullptr);
#ifdef _WIN32
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(wholeSyncs, 0);
  EXPECT_GE(objectSyncs, 1100);
#else
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("sync " + pathUTF8(u.dir({"objects"}))));
  EXPECT_FALSE(installed);
  EXPECT_EQ(wholeSyncs, 2);
  EXPECT_EQ(objectSyncs, 0);
#endif
  ASSERT_TRUE(r) << r.error().message();
  for (const StoreFile& f : {many.front(), many.back()}) EXPECT_EQ(read(f.path), f.content) << f.path;
}

TEST_F(RunTest, OutdatedInstallationIsBroughtToTheManifest) {
  installed(kBuild1, 1);
  tmp.write("game/Mods/Old/mine.txt", "player's file");
  tmp.write("game/userdata/save.dat", "player's save");
  Manifest m = publish(kBuild2, 2);
  auto r = u.Run(ctx);
  ASSERT_TRUE(r) << r.error().message();
  for (const StoreFile& f : kBuild2) EXPECT_EQ(read(f.path), f.content) << f.path;
  EXPECT_FALSE(exists("Data/dropped.txt"));
  EXPECT_FALSE(exists("Mods/Old/x.dat"));
  EXPECT_EQ(read("Mods/Old/mine.txt"), "player's file");
  EXPECT_EQ(read("userdata/save.dat"), "player's save");
  EXPECT_EQ(stateFile("installed.json"), encodeJSON(m));
  EXPECT_EQ(stateFile("state.json"), R"({"maxBuild":2})");
  EXPECT_THAT(trashNames(), IsEmpty());
  EXPECT_THAT(leftovers(), IsEmpty());
  // a.bin was current: only the engine, readme and the new content were fetched.
  EXPECT_EQ(objectRequests(), 3u);

  // Once more: nothing to do, nothing fetched.
  store.clearFaults();
  auto again = u.Run(ctx);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(objectRequests(), 3u);
}

TEST_F(RunTest, UpToDateRewritesRecordsWithoutProbingOrFetching) {
  Manifest m = installed(kBuild2, 2);
  publish(kBuild2, 2);
  // A record of a path the build does not list, and leftovers of an interrupted run.
  test::StoredHashes cache;
  ASSERT_TRUE(readJSON(u.dir({"hashes.json"}), cache));
  test::StoredHashes expected = cache;
  cache["Data/gone.bin"] = test::storedHash{1, 1, test::sha256Of("x")};
  ASSERT_TRUE(writeJSON(u.dir({"hashes.json"}), cache));
  putStateFile("installed.json", "{}");
  putStateFile("state.json", R"({"maxBuild":2,"note":"kept"})");
  putStateFile("objects/" + test::sha256Of("x").substr(0, 2) + "/" + test::sha256Of("x") + ".part", "partial");
  putStateFile("trash/1-0-old.txt", "old");

  auto r = u.Run(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stateFile("hashes.json"), encodeJSON(expected));
  EXPECT_EQ(stateFile("installed.json"), encodeJSON(m));
  // The build is not higher than recorded, so state.json is left as it was.
  EXPECT_EQ(stateFile("state.json"), R"({"maxBuild":2,"note":"kept"})");
  EXPECT_FALSE(fs::exists(u.dir({"objects"})));
  EXPECT_THAT(trashNames(), IsEmpty());
  EXPECT_EQ(objectRequests(), 0u);
  EXPECT_THAT(statuses, ElementsAre("Проверка обновлений", "Проверка файлов"));
}

TEST_F(RunTest, RecordFilesAreWrittenOnlyWhenTheirBytesChange) {
  // Whole seconds, which every file system keeps exactly.
  auto hoursBack = [](int h) {
    return std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::hours(h);
  };
  auto setMTime = [&](std::string_view rel, int h) { fs::last_write_time(localPath(u.Root, rel), hoursBack(h)); };
  // An identical hashes.json or installed.json is left as it is (its time stays an hour back); one whose bytes
  // change is replaced.
  struct Case {
    const char* name;
    std::function<void()> change;  // before the run, after the tree is installed
    bool hashesWritten, installedWritten;
  } cases[] = {
      {"unchanged", [] {}, false, false},
      {"verify re-hashes to the same records", [&] { u.Verify = true; }, false, false},
      {"touched file", [&] { setMTime("readme.txt", 2); }, true, false},
      {"repaired file",
       [&] {
         tmp.write("game/readme.txt", "v3");
         setMTime("readme.txt", 2);
       },
       true, false},
      {"new build", [&] { publish(kBuild1, 3); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(u.Root);
    u.Verify = false;
    installed(kBuild2, 2);
    publish(kBuild2, 2);
    const auto anHourBack = hoursBack(1);
    for (const char* name : {"hashes.json", "installed.json"}) fs::last_write_time(u.dir({name}), anHourBack);
    const std::string hashesBefore = stateFile("hashes.json"), installedBefore = stateFile("installed.json");
    c.change();

    auto r = u.Run(ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::last_write_time(u.dir({"hashes.json"})) != anHourBack, c.hashesWritten);
    EXPECT_EQ(fs::last_write_time(u.dir({"installed.json"})) != anHourBack, c.installedWritten);
    EXPECT_EQ(stateFile("hashes.json") != hashesBefore, c.hashesWritten);
    EXPECT_EQ(stateFile("installed.json"), encodeJSON(*r));
    // What is on disk is what the run would have written.
    test::StoredHashes cache;
    ASSERT_TRUE(readJSON(u.dir({"hashes.json"}), cache));
    ASSERT_EQ(cache.size(), r->files().size());
    for (const FileEntry& e : r->files()) {
      auto info = statPath(localPath(u.Root, e.Path));
      ASSERT_TRUE(info) << e.Path;
      EXPECT_EQ(cache[std::string(e.Path)].SHA, e.SHA256) << e.Path;
      EXPECT_EQ(cache[std::string(e.Path)].MTime, info->mtimeNs) << e.Path;
    }
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

TEST_F(RunTest, HigherBuildIsRecordedEvenWhenNoFileChanged) {
  installed(kBuild2, 2);
  publish(kBuild2, 7);
  ASSERT_TRUE(u.Run(ctx));
  EXPECT_EQ(stateFile("state.json"), R"({"maxBuild":7})");
  EXPECT_EQ(objectRequests(), 0u);
}

TEST_F(RunTest, OnlyStaleFilesAreMovedAway) {
  std::vector<StoreFile> now = {kBuild1[0], kBuild1[1], kBuild1[4]};
  installed(kBuild1, 1);
  publish(now, 2);
  auto r = u.Run(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(exists("Data/dropped.txt"));
  EXPECT_FALSE(exists("Mods"));
  EXPECT_TRUE(exists("Data/models/a.bin"));
  EXPECT_THAT(trashNames(), IsEmpty());
  EXPECT_EQ(objectRequests(), 0u);
  test::StoredHashes cache;
  ASSERT_TRUE(readJSON(u.dir({"hashes.json"}), cache));
  EXPECT_FALSE(cache.contains("Data/dropped.txt"));
  EXPECT_EQ(cache.size(), now.size());
}

TEST_F(RunTest, OlderBuildIsRefusedAndOnlyTheTrashChanges) {
  installed(kBuild1, 1);
  putStateFile("state.json", R"({"maxBuild":41})");
  putStateFile("trash/5-s0-left.txt", "from a failed run");
  std::string hashes = stateFile("hashes.json"), inst = stateFile("installed.json");
  publish(kBuild2, 40);
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "сервер обновлений отдал сборку 40, а уже стоит 41 — старое не ставлю");
  EXPECT_FALSE(r.error().is(errOffline));
  EXPECT_THAT(trashNames(), IsEmpty());
  EXPECT_EQ(stateFile("state.json"), R"({"maxBuild":41})");
  EXPECT_EQ(stateFile("hashes.json"), hashes);
  EXPECT_EQ(stateFile("installed.json"), inst);
  for (const StoreFile& f : kBuild1) EXPECT_EQ(read(f.path), f.content) << f.path;
  EXPECT_EQ(objectRequests(), 0u);
}

TEST_F(RunTest, LostStateKeepsTheInstalledBuildAsTheFloor) {
  // What became of state.json (nothing written: the file is absent).
  const std::vector<std::pair<const char*, std::optional<std::string>>> damage = {
      {"missing", std::nullopt},
      {"cut short", R"({"maxBuild":4)"},
      {"zeros, as a power cut may leave it", std::string(14, '\0')},
      {"empty", ""}};
  for (const auto& [name, text] : damage) {
    SCOPED_TRACE(name);
    fs::remove_all(u.Root);
    installed(kBuild1, 5);
    fs::remove(u.dir({"state.json"}));
    if (text) putStateFile("state.json", *text);
    publish(kBuild2, 4);
    auto r = u.Run(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "сервер обновлений отдал сборку 4, а уже стоит 5 — старое не ставлю");
    for (const StoreFile& f : kBuild1) EXPECT_EQ(read(f.path), f.content) << f.path;

    // The same build installs, and the floor is written down again.
    publish(kBuild1, 5);
    auto same = u.Run(ctx);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(stateFile("state.json"), R"({"maxBuild":5})");
  }
}

TEST_F(RunTest, HeldLockFailsBeforeAnyRequest) {
  publish(kBuild2, 2);
  fs::create_directories(u.dir());
  auto held = lockDir(u.dir({"lock"}));
  ASSERT_TRUE(held) << held.error().message();
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "обновление уже идёт в другом окне");
  EXPECT_THAT(store.requests(), IsEmpty());
  EXPECT_FALSE(exists("readme.txt"));

  // Once the other run ends, the lock file left on disk does not block.
  (*held)();
  ASSERT_TRUE(fs::exists(u.dir({"lock"})));
  auto next = u.Run(ctx);
  ASSERT_TRUE(next) << next.error().message();
  // And every return of a run released it.
  auto after = lockDir(u.dir({"lock"}));
  ASSERT_TRUE(after);
  (*after)();
}

TEST_F(RunTest, LockIsReleasedOnFailure) {
  TestStore::Fault f;
  f.status = 500;
  store.fault(test::manifestStorePath(), f);
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errOffline));
  auto again = lockDir(u.dir({"lock"}));
  ASSERT_TRUE(again);
  (*again)();
}

TEST_F(RunTest, FailedInstallLeavesTheRecordsAsTheyWere) {
  installed(kBuild1, 1);
  std::string hashes = stateFile("hashes.json"), inst = stateFile("installed.json"), st = stateFile("state.json");
  // The last entry's object cannot be moved into place: the install fails after the others are in place.
  std::vector<StoreFile> next = kBuild2;
  next.push_back({"zz.txt", "last"});
  publish(next, 2);
  static std::string lastObject;
  lastObject = test::sha256Of("last");
  setFsFaultHook(
      [](FsChange op, const Path& p) { return op == FsChange::rename && p.filename() == lastObject ? EACCES : 0; });
  auto r = u.Run(ctx);
  setFsFaultHook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr(pathUTF8(localPath(u.Root, "zz.txt"))));
  EXPECT_EQ(stateFile("hashes.json"), hashes);
  EXPECT_EQ(stateFile("installed.json"), inst);
  EXPECT_EQ(stateFile("state.json"), st);
  // The install is undone before the failure is reported: the game is build 1 again.
  for (const StoreFile& f : kBuild1) EXPECT_EQ(read(f.path), f.content) << f.path;
  EXPECT_FALSE(exists("zz.txt"));
  EXPECT_FALSE(fs::exists(u.dir({"swaps.json"})));
}

TEST_F(RunTest, LayoutChangesBetweenBuilds) {
  struct Case {
    const char* name;
    std::vector<StoreFile> before;  // installed by build 1; none for a fresh installation
    std::map<std::string, std::string> player;
    std::vector<StoreFile> after;  // published as build 2
    std::string error;             // empty when the run must succeed
  };
  const std::string refused = ": в каталоге есть файлы, которых не ставила ни одна сборка";
  const std::string fileInTheWay = ": на месте каталога лежит файл, которого не ставила ни одна сборка";
  const std::string playersFile = ": на этом месте лежит файл, которого не ставила ни одна сборка";
  const std::vector<Case> cases = {
      {"the player's file at a path that the new build adds",
       {{"a.txt", "1"}},
       {{"Data/collide.esp", "my plugin"}},
       {{"a.txt", "2"}, {"Data/collide.esp", "the official plugin"}},
       "не заменить Data/collide.esp" + playersFile},
      {"the player's file that already holds the new build's content is kept",
       {{"a.txt", "1"}},
       {{"Data/collide.esp", "the official plugin"}},
       {{"a.txt", "2"}, {"Data/collide.esp", "the official plugin"}},
       ""},
      {"a fresh installation over a copy of the game replaces its files",
       {},
       {{"Data/collide.esp", "an old copy"}},
       {{"Data/collide.esp", "the official plugin"}},
       ""},
      {"the player's file named like a staged file, in a directory that becomes a file",
       {{"Maps/a.txt", "a"}},
       {{"Maps/notes.tarvnew", "my notes"}},
       {{"Maps", "a file now"}},
       "не заменить Maps" + refused},
      {"a staged file of a listed target in a directory that becomes a file",
       {{"Maps/a.txt", "a"}},
       {{"Maps/a.txt.tarvnew", "left by a kill"}},
       {{"Maps", "a file now"}},
       ""},
      {"file to directory",
       {{"Data/pack", "file"}, {"a.txt", "1"}},
       {},
       {{"Data/pack/x.bin", "x"}, {"a.txt", "2"}},
       ""},
      {"file to directory, deeper",
       {{"Data/pack", "file"}},
       {{"Data/other.esp", "mine"}},
       {{"Data/pack/sub/x.bin", "x"}, {"Data/pack/y.bin", "y"}},
       ""},
      {"directory to file", {{"Mods/x.dat", "x"}, {"Mods/s/y.dat", "y"}}, {}, {{"Mods", "a file now"}}, ""},
      {"directory with the player's file to file",
       {{"Mods/x.dat", "x"}},
       {{"Mods/my_mod.esp", "my mod"}},
       {{"Mods", "a file now"}, {"b.txt", "b"}},
       "не заменить Mods" + refused},
      {"the player's directory where a fresh installation puts a file",
       {},
       {{"userdata/saves/1.sav", "save"}},
       {{"a.txt", "a"}, {"userdata", "signed but not the player's"}},
       "не заменить userdata" + refused},
      {"the player's file where the new build needs a directory",
       {{"a.txt", "1"}},
       {{"Data/pack", "mine"}},
       {{"a.txt", "2"}, {"Data/pack/x.bin", "x"}},
       "не заменить Data/pack" + fileInTheWay},
      {"the player's file higher up",
       {{"a.txt", "1"}},
       {{"Data", "mine"}},
       {{"Data/pack/x.bin", "x"}},
       "не заменить Data" + fileInTheWay},
      {"the player's file in the way, and one of the installed build's that could be moved",
       {{"Data/pack", "file"}},
       {{"Mods", "mine"}},
       {{"Data/pack/x.bin", "x"}, {"Mods/y.dat", "y"}},
       "не заменить Mods" + fileInTheWay},
      {"the player's file where a fresh installation needs a directory",
       {},
       {{"Mods", "my notes"}},
       {{"Mods/x.dat", "x"}},
       "не заменить Mods" + fileInTheWay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(u.Root);
    fs::create_directories(u.Root);
    if (!c.before.empty()) installed(c.before, 1);
    for (const auto& [path, content] : c.player) tmp.write("game/" + path, content);
    Manifest m = publish(c.after, 2);
    const size_t fetchedBefore = objectRequests();

    auto r = u.Run(ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      for (const StoreFile& f : c.after) EXPECT_EQ(read(f.path), f.content) << f.path;
      EXPECT_EQ(stateFile("installed.json"), encodeJSON(m));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().is(errPlayerDir) || r.error().is(errPlayerFile) || r.error().is(errPlayerNewFile));
      // Found before anything was fetched or changed.
      EXPECT_EQ(objectRequests(), fetchedBefore);
      for (const StoreFile& f : c.before) EXPECT_EQ(read(f.path), f.content) << f.path;
      EXPECT_TRUE(trashNames().empty());
    }
    // The player's files stay, but where a fresh installation replaces a copy of the game and where a staged
    // file of the engine's goes with its directory.
    for (const auto& [path, content] : c.player)
      if (!c.error.empty() || (!c.before.empty() && !path.ends_with(".tarvnew"))) {
        EXPECT_EQ(read(path), content) << path;
      }
  }
}

// The install of build 2 over build 1 as a run begins it: the journal written, the objects at hand and the
// kept envelope holding build 2's manifest. What then moved is up to the caller.
struct Begun {
  Manifest m1, m2;
  EntryList changed;  // readme.txt, engine/openmw.exe, Data/models/b.bin, Data/copy.bin
  swapJournal journal;
};

class InterruptedTest : public RunTest {
 protected:
  Begun begin() {
    fs::remove_all(u.Root);
    Begun b;
    b.m1 = installed(kBuild1, 1);
    b.m2 = publish(kBuild2, 2);
    test::stageObjects(u, kBuild2);
    storedEnvelope kept{manifestURL(u.Server, u.Channel, u.Platform), "", "", test::signedEnvelope(b.m2)};
    EXPECT_TRUE(writeFileAtomic(u.dir({"envelope"}), encodeStoredEnvelope(kept)));
    auto compared = u.compare(b.m2);
    EXPECT_TRUE(compared);
    b.changed = compared->changed;
    installPlan plan;
    plan.stale = staleFiles(b.m1, b.m2);
    plan.listed = ListedPaths::all(b.m1);
    plan.installed = true;
    EXPECT_TRUE(u.beginInstall(b.m2, b.changed, plan));
    EXPECT_TRUE(readJSON(u.dir({"swaps.json"}), b.journal));
    fs::create_directories(u.dir({"trash"}));
    return b;
  }
  // The moves of the install: the old file into the trash, the object into its place.
  void toTrash(const Begun& b, std::string_view path, std::string_view index) {
    Path target = localPath(u.Root, path);
    fs::rename(target, u.dir({"trash", trashed(b.journal.Stamp, index, target)}));
  }
  void place(const FileEntry& e) {
    fs::create_directories(localPath(u.Root, e.Path).parent_path());
    fs::copy_file(u.objectPath(e.SHA256), localPath(u.Root, e.Path), fs::copy_options::overwrite_existing);
  }
  void expectBuild(const std::vector<StoreFile>& files, const Manifest& m) {
    for (const StoreFile& f : files) EXPECT_EQ(read(f.path), f.content) << f.path;
    for (const auto* other : {&kBuild1, &kBuild2})
      for (const StoreFile& f : *other) {
        if (std::ranges::none_of(files, [&](const StoreFile& g) { return g.path == f.path; })) {
          EXPECT_FALSE(exists(f.path)) << f.path;
        }
      }
    EXPECT_EQ(stateFile("installed.json"), encodeJSON(m));
  }
};

// The states that a kill or a power cut during the install leaves, each followed by a run with the store out of
// reach (which must end offline with the game exactly one build, or fail) and then one with it back.
TEST_F(InterruptedTest, InstallIsUndoneOrCompletedBeforeAnyRunReportsTheGame) {
  enum Outcome { undone, completed, unresolved };
  struct Case {
    const char* name;
    std::function<void(const Begun&)> leave;
    Outcome outcome;
  };
  auto swapAll = [&](const Begun& b) {
    for (size_t i = 0; i < b.changed.size(); ++i) {
      if (exists(b.changed[i].Path)) toTrash(b, b.changed[i].Path, format("%d", int64_t(i)));
      place(b.changed[i]);
    }
  };
  const std::vector<Case> cases = {
      {"before anything moved", [](const Begun&) {}, undone},
      {"between the two renames of a swap",
       [&](const Begun& b) {
         toTrash(b, b.changed[0].Path, "0");
         fs::rename(u.objectPath(b.changed[0].SHA256), localPath(u.Root, std::string(b.changed[0].Path) + ".tarvnew"));
       },
       undone},
      {"every file swapped and every stale file moved, nothing recorded",
       [&](const Begun& b) {
         swapAll(b);
         toTrash(b, "Data/dropped.txt", "s0");
         toTrash(b, "Mods/Old/x.dat", "s1");
         fs::remove_all(u.Root / "Mods");
         fs::remove_all(u.dir({"objects"}));
       },
       undone},
      {"a replaced file deleted (the trash on another volume), the objects at hand",
       [&](const Begun& b) {
         place(b.changed[0]);
         fs::remove(u.Root / "Data/dropped.txt");
       },
       completed},
      {"the same with the objects gone",
       [&](const Begun& b) {
         place(b.changed[0]);
         fs::remove(u.Root / "Data/dropped.txt");
         fs::remove_all(u.dir({"objects"}));
       },
       unresolved},
      {"recorded, only the journal left",
       [&](const Begun& b) {
         swapAll(b);
         toTrash(b, "Data/dropped.txt", "s0");
         toTrash(b, "Mods/Old/x.dat", "s1");
         EXPECT_TRUE(writeJSON(u.dir({"installed.json"}), b.m2));
       },
       completed},
      {"the journal unreadable",
       [&](const Begun& b) {
         place(b.changed[0]);
         putStateFile("swaps.json", "{\"stamp\":1");
       },
       unresolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begun b = begin();
    c.leave(b);

    Updater offline = u;
    offline.Server = "http://127.0.0.1:1";
    auto r = offline.Run(ctx);
    ASSERT_FALSE(r);
    if (c.outcome == unresolved) {
      EXPECT_FALSE(r.error().is(errOffline)) << r.error().message();
      EXPECT_THAT(r.error().message(), StartsWith("обновление было прервано, и для его завершения нужен склад "
                                                  "обновлений: нет связи с сервером обновлений"));
      EXPECT_TRUE(fs::exists(u.dir({"swaps.json"})));
    } else {
      EXPECT_TRUE(r.error().is(errOffline)) << r.error().message();
      if (c.outcome == undone)
        expectBuild(kBuild1, b.m1);
      else
        expectBuild(kBuild2, b.m2);
      EXPECT_FALSE(fs::exists(u.dir({"swaps.json"})));
      EXPECT_THAT(trashNames(), IsEmpty());
      EXPECT_THAT(leftovers(), IsEmpty());
    }

    auto online = u.Run(ctx);
    ASSERT_TRUE(online) << online.error().message();
    expectBuild(kBuild2, b.m2);
    EXPECT_FALSE(fs::exists(u.dir({"swaps.json"})));
    EXPECT_THAT(trashNames(), IsEmpty());
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

TEST_F(InterruptedTest, FileThatCannotGoBackStaysInTheTrash) {
  // Killed between the two renames of engine/openmw.exe; since then the player left a file named engine, so the
  // way back is blocked. The trash holds the only copy: no run may empty it before the file is back.
  Begun b = begin();
  const size_t i = size_t(std::ranges::find(b.changed, "engine/openmw.exe", &FileEntry::Path) - b.changed.begin());
  ASSERT_LT(i, b.changed.size());
  toTrash(b, "engine/openmw.exe", format("%d", int64_t(i)));
  fs::remove_all(u.Root / "engine");
  tmp.write("game/engine", "player's file");

  Updater offline = u;
  offline.Server = "http://127.0.0.1:1";
  for (int run = 0; run < 2; ++run) {
    auto r = offline.Run(ctx);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(errOffline)) << r.error().message();
    EXPECT_THAT(trashNames(), ElementsAre(trashed(b.journal.Stamp, format("%d", int64_t(i)),
                                                  localPath(u.Root, "engine/openmw.exe"))));
    EXPECT_TRUE(fs::exists(u.dir({"swaps.json"})));
  }
  // Once the way is clear the next run puts it back and ends offline with the game at build 1.
  fs::remove(u.Root / "engine");
  auto r = offline.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errOffline)) << r.error().message();
  expectBuild(kBuild1, b.m1);
  EXPECT_THAT(trashNames(), IsEmpty());
  EXPECT_FALSE(fs::exists(u.dir({"swaps.json"})));
}

TEST_F(RunTest, FloorIsRecordedBeforeInstalledJson) {
  // The install of build 2 is complete, but installed.json cannot be written (as if the run were killed there):
  // the floor already says 2, so a store rolled back to build 1 is refused rather than installed over build 2.
  installed(kBuild1, 1);
  publish(kBuild2, 2);
  tmp.write("game/.tarv-update/installed.json.tmp/blocker", "x");
  ASSERT_FALSE(u.Run(ctx));
  EXPECT_EQ(stateFile("state.json"), R"({"maxBuild":2})");
  fs::remove_all(u.dir({"installed.json.tmp"}));
  publish(kBuild1, 1);
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("сервер обновлений отдал сборку 1, а уже стоит 2"));
}

TEST_F(RunTest, StateDirectoriesOfTheWrongTypeAreRepaired) {
  // What stands at a name of the state directory: a file where a directory belongs, or a directory (empty, or
  // holding a file) where a file belongs.
  enum Kind { file, emptyDir, fullDir };
  struct Case {
    const char* name;
    Kind kind;
  };
  std::vector<Case> cases = {{"objects", file}, {"trash", file}};
  for (const char* name : {"installed.json", "hashes.json", "state.json", "swaps.json", "pending.json"}) {
    cases.push_back({name, emptyDir});
    cases.push_back({name, fullDir});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(format("%s %d", c.name, int(c.kind)));
    fs::remove_all(u.Root);
    installed(kBuild1, 1);
    const std::string installedBefore = stateFile("installed.json");
    const Path at = u.dir({c.name});
    fs::remove_all(at);
    if (c.kind == file) putStateFile(c.name, "a file where a directory belongs");
    if (c.kind == emptyDir) fs::create_directories(at);
    if (c.kind == fullDir) putStateFile(format("%s/notes.txt", c.name), "mine");
    if (c.kind == fullDir) putStateFile("trash/1-0-old.txt", "left by an earlier run");
    Manifest m = publish(kBuild2, 2);
    const size_t fetchedBefore = objectRequests();

    auto r = u.Run(ctx);
    if (c.kind != fullDir) {
      ASSERT_TRUE(r) << r.error().message();
      for (const StoreFile& f : kBuild2) EXPECT_EQ(read(f.path), f.content) << f.path;
      EXPECT_EQ(stateFile("installed.json"), encodeJSON(m));
      EXPECT_FALSE(fs::is_directory(at) && c.kind == emptyDir);
    } else {
      // Not ours to delete: the run names it and stops before it changes anything.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), format("на месте файла %s лежит каталог с файлами — уберите его, и обновление "
                                            "продолжится",
                                            pathUTF8(at)));
      EXPECT_EQ(objectRequests(), fetchedBefore);
      for (const StoreFile& f : kBuild1) EXPECT_EQ(read(f.path), f.content) << f.path;
      EXPECT_EQ(stateFile(format("%s/notes.txt", c.name)), "mine");
      EXPECT_EQ(stateFile("trash/1-0-old.txt"), "left by an earlier run");
      if (c.name != std::string_view("installed.json")) {
        EXPECT_EQ(stateFile("installed.json"), installedBefore);
      }
    }
    publish(kBuild1, 1);
  }
}

TEST_F(RunTest, DownloadFailureIsReturnedAndObjectsStayForTheNextRun) {
  Manifest m = publish(kBuild2, 2);
  // One worker fetches largest first, so the smallest object (readme.txt) fails after the others arrived.
  u.Workers = 1;
  const FileEntry& readme = m.files()[4];
  TestStore::Fault f;
  f.status = 404;
  store.fault(test::objectStorePath(readme.SHA256), f);
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("не скачать readme.txt: "));
  EXPECT_FALSE(fs::exists(u.dir({"installed.json"})));
  EXPECT_FALSE(exists("readme.txt"));

  store.clearFaults();
  std::map<std::string_view, size_t> before;
  for (const FileEntry& e : m.files()) before[e.SHA256] = store.count(test::objectStorePath(e.SHA256));
  auto next = u.Run(ctx);
  ASSERT_TRUE(next) << next.error().message();
  for (const FileEntry& e : m.files())
    EXPECT_EQ(store.count(test::objectStorePath(e.SHA256)) - before[e.SHA256], e.Path == "readme.txt" ? 1u : 0u)
        << e.Path;
}

TEST_F(RunTest, TooLittleRoomStopsTheRunBeforeAnythingIsFetched) {
  installed(kBuild1, 1);
  publish(kBuild2, 2);
  // Build 2 brings 400 kB of new content: its shared object filed, and a copy of it.
  int64_t free = 200'000;
  u.space = [&](const Path&) -> Result<DiskSpace> { return DiskSpace{free, 7}; };
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "не хватает места на диске: нужно 0.4 МБ, свободно 0.1 МБ — освободите место, и обновление продолжится");
  EXPECT_EQ(objectRequests(), 0u);
  EXPECT_EQ(stateFile("state.json"), R"({"maxBuild":1})");
  for (const StoreFile& f : kBuild1) EXPECT_EQ(read(f.path), f.content) << f.path;
  EXPECT_THAT(leftovers(), IsEmpty());

  free = 100 << 20;
  auto next = u.Run(ctx);
  ASSERT_TRUE(next) << next.error().message();
  for (const StoreFile& f : kBuild2) EXPECT_EQ(read(f.path), f.content) << f.path;
}

TEST_F(RunTest, ContentTheGameHoldsElsewhereIsCopiedRatherThanDownloaded) {
  const std::string p(300'000, 'p'), r(300'000, 'r'), q(200'000, 'q');
  // Rewrites a file with content of the same size and gives it the time it had, as a record that lies sees it.
  auto forge = [&](const char* rel, const std::string& content) {
    const Path at = localPath(u.Root, rel);
    const auto was = fs::last_write_time(at);
    test::writeFile(at, content);
    fs::last_write_time(at, was);
  };
  // Writes a file again with the same content and a later time.
  auto touch = [&](const char* rel) {
    const Path at = localPath(u.Root, rel);
    const auto was = fs::last_write_time(at);
    test::writeFile(at, test::readFile(at));
    fs::last_write_time(at, was + std::chrono::seconds(10));
  };
  struct Case {
    const char* name;
    std::vector<StoreFile> before;  // installed by build 1
    std::map<std::string, std::string> player;
    std::function<void()> since;   // what happened to the game after the install
    std::vector<StoreFile> after;  // published as build 2
    size_t fetched;                // objects requested from the store
  };
  const std::vector<Case> cases = {
      {"a folder moved",
       {{"Data/pack/a.bin", p}, {"Data/pack/sub/b.bin", q}, {"Data/pack/c.txt", "c"}, {"readme.txt", "v1"}},
       {{"Data/pack/notes.txt", "the player's notes"}},
       {},
       {{"Archive/pack/a.bin", p}, {"Archive/pack/sub/b.bin", q}, {"Archive/pack/c.txt", "c"}, {"readme.txt", "v1"}},
       0},
      {"a renamed file", {{"old.dat", p}, {"readme.txt", "v1"}}, {}, {}, {{"new.dat", p}, {"readme.txt", "v1"}}, 0},
      {"new paths with the content of an installed file",
       {{"a.bin", p}},
       {},
       {},
       {{"a.bin", p}, {"b/a-copy.bin", p}, {"c.bin", p, true}},
       0},
      {"two changed files swap their content", {{"x.bin", p}, {"y.bin", r}}, {}, {}, {{"x.bin", r}, {"y.bin", p}}, 0},
      {"a file rewritten at a path the build keeps is hashed afresh",
       {{"a.bin", p}, {"b.bin", r}},
       {},
       [&] { touch("b.bin"); },
       {{"a.bin", r}, {"b.bin", r}},
       0},
      {"a dropped file rewritten since its record is not trusted",
       {{"old.dat", p}},
       {},
       [&] { touch("old.dat"); },
       {{"new.dat", p}},
       1},
      {"a record that lies: same size and time, other content",
       {{"old.dat", p}, {"keep.txt", "k"}},
       {},
       [&] { forge("old.dat", std::string(299'999, 'p') + "!"); },
       {{"new.dat", p}, {"keep.txt", "k"}},
       1},
      {"a player's file with the content is no source",
       {{"readme.txt", "v1"}},
       {{"userdata/backup.bin", p}},
       {},
       {{"readme.txt", "v1"}, {"Data/a.bin", p}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(u.Root);
    installed(c.before, 1);
    for (const auto& [path, content] : c.player) tmp.write("game/" + path, content);
    if (c.since) c.since();
    Manifest m = publish(c.after, 2);
    const size_t fetchedBefore = objectRequests();

    auto run = u.Run(ctx);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(objectRequests() - fetchedBefore, c.fetched);
    for (const StoreFile& f : c.after) EXPECT_EQ(read(f.path), f.content) << f.path;
    for (const auto& [path, content] : c.player) EXPECT_EQ(read(path), content) << path;
    std::set<std::string> kept;
    for (const StoreFile& f : c.after) kept.insert(f.path);
    for (const StoreFile& f : c.before)
      if (!kept.contains(f.path)) {
        EXPECT_FALSE(exists(f.path)) << f.path;
      }
    EXPECT_EQ(stateFile("installed.json"), encodeJSON(m));
    EXPECT_FALSE(fs::exists(u.dir({"objects"})));
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

TEST_F(RunTest, CancelledWhileCopyingLocalContentChangesNothing) {
  const std::string p(300'000, 'p'), q(200'000, 'q');
  installed({{"Data/a.bin", p}, {"Data/b.bin", q}}, 1);
  publish({{"Moved/a.bin", p}, {"Moved/b.bin", q}}, 2);
  u.Status = [&](std::string_view msg) {
    if (msg.starts_with("Копирование с диска")) ctx.cancel();
  };
  auto r = u.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled)) << r.error().message();
  EXPECT_EQ(read("Data/a.bin"), p);
  EXPECT_EQ(read("Data/b.bin"), q);
  EXPECT_FALSE(exists("Moved"));
  EXPECT_EQ(objectRequests(), 0u);
}

// A key statement that counts is on disk before the manifest it vouches for is used: when keys.json cannot be
// written the run stops before anything is fetched or installed, and once it is, the next envelope without the
// statement still verifies with the key it trusts.
int failKeysRecord(FsChange op, const Path& p) {
  return op == FsChange::rename && pathUTF8(p).find(stateDir::kKeys) != std::string::npos ? EIO : 0;
}

TEST_F(RunTest, AKeyStatementIsKeptBeforeTheManifestItVouchesForIsUsed) {
  auto keyOf = [](unsigned char n) { return *ed25519FromSeed(std::vector<unsigned char>(32, n)); };
  const Ed25519KeyPair root = keyOf(11), fresh = keyOf(12);
  u.Keys.Root = {root.publicKey};
  const std::vector<StoreFile> files = {{"Data/a.txt", "a"}};
  Manifest m = test::manifestOf(files);
  for (const StoreFile& f : files) store.put(test::objectStorePath(test::sha256Of(f.content)), test::objectBytes(f));
  auto envelopeSignedByFresh = [&](int64_t build, bool withStatement) {
    m.Build = build;
    envelope env{encodeJSON(m), ""};
    env.Sigs.items.push_back({encodeBase64(fresh.publicKey), encodeBase64(*ed25519Sign(fresh, env.Payload))});
    if (withStatement) {
      env.Keys.Statement = encodeJSON(KeyStatement{1, {encodeBase64(fresh.publicKey)}, {}});
      env.Keys.Sigs.items.push_back(
          {encodeBase64(root.publicKey), encodeBase64(*ed25519Sign(root, env.Keys.Statement))});
    }
    return encodeJSON(env);
  };
  store.put(test::manifestStorePath(), envelopeSignedByFresh(1, true));

  setFsFaultHook(failKeysRecord);
  auto failed = u.Run(ctx);
  setFsFaultHook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr(std::string(stateDir::kKeys)));
  EXPECT_FALSE(exists("Data/a.txt"));
  EXPECT_EQ(stateFile(stateDir::kInstalled), "");
  EXPECT_EQ(stateFile(stateDir::kKeys), "");
  EXPECT_EQ(objectRequests(), 0u);

  auto ok = u.Run(ctx);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(read("Data/a.txt"), "a");
  std::vector<SignedStatement> kept;
  ASSERT_TRUE(decodeJSON(stateFile(stateDir::kKeys), kept));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(parseStatement(kept[0].Statement)->Sign, std::vector<std::string>{encodeBase64(fresh.publicKey)});

  store.put(test::manifestStorePath(), envelopeSignedByFresh(2, false));
  auto next = u.Run(ctx);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Build, 2);
  // Without the record the built-in key alone holds, and the key the statement trusted is unknown again.
  fs::remove(u.dir({stateDir::kKeys}));
  store.put(test::manifestStorePath(), envelopeSignedByFresh(3, false));
  auto unknown = u.Run(ctx);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "подпись манифеста не сходится — файл подменён или ключ не тот");
}

}  // namespace
}  // namespace tarv
