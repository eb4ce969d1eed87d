// Temporary files are made afresh and never written through a link, a pipe or a directory planted at their name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/json_file.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "support/test_store.h"
#include "update/updater.h"

namespace tarv {
namespace {

using test::StoreFile;
using test::TempDir;
namespace fs = std::filesystem;

// What a test plants at a name before the engine writes there.
enum class Planted { nothing, file, link, danglingLink, emptyDir, pipe };
const char* const kPlantedNames[] = {"nothing", "a file", "a link", "a dangling link", "an empty directory", "a pipe"};

// Plants `what` at p; a link points at victim, which must never change.
void plant(Planted what, const Path& p, const Path& victim) {
  switch (what) {
    case Planted::nothing:
      break;
    case Planted::file:
      test::writeFile(p, "an older leftover, longer than anything written now");
      break;
    case Planted::link:
      fs::create_symlink(victim, p);
      break;
    case Planted::danglingLink:
      fs::create_symlink(victim.parent_path() / "nowhere", p);
      break;
    case Planted::emptyDir:
      fs::create_directory(p);
      break;
    case Planted::pipe:
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
      break;
  }
}

const std::vector<Planted> kAll = {Planted::nothing,      Planted::file,     Planted::link,
                                   Planted::danglingLink, Planted::emptyDir, Planted::pipe};

TEST(FreshFiles, ReplaceWhateverStandsAtTheName) {
  for (Planted what : kAll) {
    SCOPED_TRACE(kPlantedNames[int(what)]);
    TempDir tmp;
    Path victim = tmp.write("victim.txt", "outside");
    Path p = tmp.path() / "x.tmp";
    plant(what, p, victim);
    auto f = File::open(p, File::Mode::fresh, 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write(std::string_view("new")));
    ASSERT_TRUE(f->close());
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::readFile(p), "new");
    EXPECT_EQ(test::readFile(victim), "outside");
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  }
}

TEST(FreshFiles, AppendingRefusesAnythingButARegularFile) {
  for (Planted what : kAll) {
    SCOPED_TRACE(kPlantedNames[int(what)]);
    TempDir tmp;
    Path victim = tmp.write("victim.txt", "outside");
    Path p = tmp.path() / "x.part";
    plant(what, p, victim);
    auto f = File::open(p, File::Mode::append, 0644);
    const bool regular = what == Planted::nothing || what == Planted::file;
    ASSERT_EQ(bool(f), regular) << (f ? "opened" : f.error().message());
    if (f) {
      ASSERT_TRUE(f->write(std::string_view("+")));
      ASSERT_TRUE(f->close());
    }
    EXPECT_EQ(test::readFile(victim), "outside");
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  }
}

// A private file (the publisher's key) is made only where nothing stands, and then with exactly its mode.
TEST(FreshFiles, PrivateFilesRefuseAnythingAtTheName) {
  for (Planted what : kAll) {
    SCOPED_TRACE(kPlantedNames[int(what)]);
    TempDir tmp;
    Path victim = tmp.write("victim.txt", "outside");
    Path p = tmp.path() / "key";
    plant(what, p, victim);
    struct stat before {};
    const bool planted = ::lstat(p.c_str(), &before) == 0;
    // A umask that would take the owner's write permission away.
    const mode_t mask = ::umask(0277);
    auto st = createPrivateFile(p, "secret");
    ::umask(mask);
    EXPECT_EQ(test::readFile(victim), "outside");
    if (what == Planted::nothing) {
      ASSERT_TRUE(st) << st.error().message();
      struct stat after {};
      ASSERT_EQ(::lstat(p.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      EXPECT_EQ(test::readFile(p), "secret");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + pathUTF8(p) + ": File exists");
    struct stat after {};
    ASSERT_TRUE(planted);
    ASSERT_EQ(::lstat(p.c_str(), &after), 0) << "what stood there stays";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

// The engine's own temporaries, each written with a link to a file outside planted at its name.
TEST(FreshFiles, EngineTemporariesNeverFollowALink) {
  struct Case {
    const char* name;
    // The temporary's path in an updater on root, and the operation that writes it; true when it succeeded.
    std::function<Path(const Updater&)> where;
    std::function<bool(Updater&)> run;
  };
  const StoreFile file{"Data/a.bin", "the build's content"};
  const FileEntry e = test::entryOf(file, "raw");
  auto partial = [&](const Updater& u) {
    Path p = u.objectPath(e.SHA256);
    p += ".part";
    return p;
  };
  const std::vector<Case> cases = {
      {"state file", [](const Updater& u) { return u.dir({"state.json.tmp"}); },
       [](Updater& u) { return bool(writeJSON(u.dir({"state.json"}), state{7})); }},
      // Only a compressed object is decoded into a temporary; a raw one is its partial file renamed.
      {"decoded object",
       [&](const Updater& u) {
         Path p = u.objectPath(e.SHA256);
         p += ".tmp";
         return p;
       },
       [&](Updater& u) {
         test::writeFile(partial(u), test::objectBytes(file, "gz"));
         return bool(u.unpack(partial(u), test::entryOf(file, "gz")));
       }},
      {"staged copy", [](const Updater& u) { return localPath(u.Root, "Data/a.bin.tarvnew"); },
       [&](Updater& u) {
         // Two entries share the object, so the first is staged by copying.
         test::stageObjects(u, {file});
         FileEntry second = e;
         second.Path = "Data/b.bin";
         HashCache cache;
         return bool(u.apply({e, second}, cache));
       }},
  };
  for (const Case& c : cases) {
    for (Planted what : {Planted::link, Planted::danglingLink}) {
      SCOPED_TRACE(format("%s, %s", c.name, kPlantedNames[int(what)]));
      TempDir tmp;
      Updater u;
      u.Root = tmp.path() / "game";
      test::makeObjectFolders(u);
      fs::create_directories(u.Root / "Data");
      Path victim = tmp.write("victim.txt", "outside");
      plant(what, c.where(u), victim);
      EXPECT_TRUE(c.run(u));
      EXPECT_EQ(test::readFile(victim), "outside");
      EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
      EXPECT_FALSE(fs::is_symlink(c.where(u)));
    }
  }
  // What the operations wrote is right, not merely written somewhere.
  TempDir tmp;
  Updater u;
  u.Root = tmp.path();
  fs::create_directories(u.dir());
  fs::create_symlink(tmp.path() / "elsewhere", u.dir({"state.json.tmp"}));
  ASSERT_TRUE(writeJSON(u.dir({"state.json"}), state{7}));
  EXPECT_EQ(test::readFile(u.dir({"state.json"})), "{\"maxBuild\":7}");
}

TEST(FreshFiles, PartialThatIsNotARegularFileIsFetchedAnew) {
  const std::string content = test::randomBytes(40000, 5);
  const FileEntry e = test::entryOf({"a.bin", content}, "raw");
  for (Planted what : {Planted::link, Planted::danglingLink, Planted::emptyDir, Planted::pipe}) {
    SCOPED_TRACE(kPlantedNames[int(what)]);
    TempDir tmp;
    test::TestStore store;
    store.put(test::objectStorePath(e.SHA256), content);
    auto client = newHttpClient();
    Updater u;
    u.Root = tmp.path() / "game";
    u.Server = store.url();
    u.Client = client.get();
    test::makeObjectFolders(u);
    // The victim is shorter than the object, so a resume through the link would ask for a range.
    Path victim = tmp.write("victim.txt", content.substr(0, 1000));
    Path part = u.objectPath(e.SHA256);
    part += ".part";
    plant(what, part, victim);
    Context ctx;
    auto st = u.tryFetch(ctx, {}, e);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(test::readFile(u.objectPath(e.SHA256)), content);
    EXPECT_EQ(test::readFile(victim), content.substr(0, 1000));
    ASSERT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(store.requests()[0].range, "") << "resumed instead of starting over";
  }
}

}  // namespace
}  // namespace tarv
