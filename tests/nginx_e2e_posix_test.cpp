// End-to-end against nginx as the store: tarv-publish builds it, tarv-update installs, updates and repairs from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "support/nginx_posix.h"
#include "support/process_posix.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace tarv::test {
namespace {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Each test publishes a generated game into a store directory with the publisher program, lets
// nginx serve that directory, runs the updater as a separate process and judges it by exit status,
// output, files on disk and nginx's access log. The fixture owns the temporary directory, signing
// key, store, install root and server, so a test's steps build on what earlier steps left there.
// Expected contents are recomputed from the same generator that fed the publisher. Log checks take
// the number of entries before a run and look only at what was added after it. The two constants
// are the programs under test.
const std::string kUpdater = TARV_UPDATE_TESTKEY_EXE;
const std::string kPublish = TARV_PUBLISH_EXE;

// Machine output: every line belongs to the protocol, and the last, the only final one, is returned.
std::string finalLine(const std::string& out) {
  // Progress and "S " lines are accepted before the end only. An "OK 1" in the middle fails the
  // loop below, and a "P download 5 10" in last place fails the final pattern.
  static const std::regex progress(R"(P (check|download|apply) \d+ \d+)");
  static const std::regex final(R"(OK \d+|OFFLINE .+|E .+)");
  auto lines = linesOf(out);
  // front() and back() on an empty vector are undefined, so a run without output is reported and
  // ends here.
  if (lines.empty()) {
    ADD_FAILURE() << "no output";
    return "";
  }
  EXPECT_EQ(lines.front(), "S Проверка обновлений");
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], progress) || lines[i].starts_with("S ")) << "line " << i << ": " << lines[i];
  EXPECT_TRUE(std::regex_match(lines.back(), final)) << lines.back();
  return lines.back();
}

// Numbered lines make a content that is fully determined by its arguments: textOf(2, "build 1")
// gives "build 1 0\nbuild 1 1\n". Another word changes each line.
std::string textOf(int lines, const std::string& word) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += word + " " + std::to_string(i) + "\n";
  return s;
}

// Equality covers the modification time too, so a file rewritten with identical bytes still counts
// as changed. Comparisons with the source game go through contentOf, which drops the time.
struct TreeFile {
  std::string content;
  bool exec = false;
  int64_t mtimeNs = 0;
  bool operator==(const TreeFile&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TreeFile. It prints a size and 12 hash digits because whole contents would flood a failure
// message.
void PrintTo(const TreeFile& f, std::ostream* os) {
  *os << f.content.size() << " bytes, sha256 " << sha256Of(f.content).substr(0, 12) << (f.exec ? ", exec" : "")
      << ", mtime " << f.mtimeNs;
}

// The regular files under root by "/"-separated path; the state directory only when asked for.
std::map<std::string, TreeFile> treeOf(const Path& root, bool withState = false) {
  std::map<std::string, TreeFile> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = pathUTF8(fs::relative(it->path(), root));
    // Skipping the entry is not enough: without disable_recursion_pending the iterator would still
    // descend and list the files inside. Only the directory directly under root matches, since rel
    // is the full relative path.
    if (!withState && rel == ".tarv-update") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    // Directories are left out, so an empty directory does not show up in a comparison.
    if (!it->is_regular_file() || ::stat(it->path().c_str(), &st) != 0) continue;
    // The exec flag is the owner's bit alone. Seconds and nanoseconds are joined into one number:
    // 2 s and 5 ns become 2000000005.
    tree[rel] = {readFile(it->path()), (st.st_mode & S_IXUSR) != 0,
                 int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return tree;
}

// The same without modification times, for comparing an installation with the game it came from.
std::map<std::string, std::pair<std::string, bool>> contentOf(const Path& root) {
  std::map<std::string, std::pair<std::string, bool>> out;
  for (auto& [rel, f] : treeOf(root)) out[rel] = {f.content, f.exec};
  return out;
}

// The log is in request order and only grows, so passing its earlier size as from leaves out the
// requests of previous runs. Duplicates are kept, which lets callers notice an object fetched
// twice.
std::vector<std::string> objectRequests(const std::vector<NginxLogEntry>& log, size_t from = 0) {
  std::vector<std::string> uris;
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].uri.starts_with("/objects/")) uris.push_back(log[i].uri);
  return uris;
}

// The address depends on the uncompressed content alone, so a test can name an object without
// reading the manifest. The result starts with "/", as nginx logs it.
std::string objectURI(const std::string& content) { return objectStorePath(sha256Of(content)); }

// Two builds of a small game published with tarv-publish into a store that nginx serves, and a root to install.
class NginxStore : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use nginx without checking
  // it. root is only named, not created: the first updater run has to make it.
  void SetUp() override {
    // tarv-publish signs with the fixture key, which the test updater trusts; the file is what keygen writes.
    keyFile = dir.path() / "signing.key";
    writeFile(keyFile, "# test signing key\n" + encodeBase64(fixtureKey().seed) + "\n");
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    root = dir.path() / "game";
    store = dir.path() / "store";
    fs::create_directories(store);
    nginx = std::make_unique<NginxServer>(store);
    ASSERT_TRUE(nginx->started()) << nginx->error();
  }

  // Build 1, and build 2 with Data/a.dat changed, Data/new.dat added and old.txt dropped.
  static std::map<std::string, std::string> build(int n) {
    // Tests call build again to get expected contents, so it must return the same bytes each time;
    // hence the fixed second argument to randomBytes. The five contents differ, which gives one
    // object per file, and the non-ASCII directory name carries UTF-8 paths through publisher,
    // nginx and updater.
    std::map<std::string, std::string> files = {
        {"Data/a.dat", textOf(20000, "build 1")}, {"Data/noise.bin", randomBytes(100000, 7)},
        {"Data/Тексты/readme.txt", "привет"},     {"engine/openmw.exe", "MZ engine"},
        {"old.txt", "dropped in build 2"},
    };
    if (n == 2) {
      files["Data/a.dat"] = textOf(25000, "build 2");
      files["Data/new.dat"] = "added in build 2";
      files.erase("old.txt");
    }
    return files;
  }

  // Writes the game of build n and publishes it; returns the game directory.
  Path publish(int n, const Args& more = {}) {
    const Path game = dir.path() / ("source" + std::to_string(n));
    for (const auto& [rel, content] : build(n)) writeFile(localPath(game, rel), content);
    fs::permissions(game / "engine/openmw.exe", fs::perms::owner_exec, fs::perm_options::add);
    Args a = {"build",
              "--game",
              pathUTF8(game),
              "--store",
              pathUTF8(store),
              "--channel",
              "stable",
              "--build",
              std::to_string(n),
              "--key",
              pathUTF8(keyFile),
              "--created",
              "2024-05-0" + std::to_string(n) + " 12:00"};
    a.insert(a.end(), more.begin(), more.end());
    Proc p = runExe(kPublish, a);
    EXPECT_EQ(p.status, 0) << p.err;
    return game;
  }

  // Extra arguments follow the root and server. The offline test calls runExe directly instead,
  // because it must leave out -server.
  Proc update(Args more = {}) {
    Args a = {"-root", pathUTF8(root), "-server", nginx->url()};
    a.insert(a.end(), more.begin(), more.end());
    return runExe(kUpdater, a);
  }

  // where is either nginx's URL or a local store directory; the same command takes both.
  Proc check(const std::string& where) {
    return runExe(kPublish, {"check", "--store", where, "--channel", "stable", "--pubkey", TARV_TEST_PUBLIC_KEY});
  }

  // The leading "/" has to go: joining a path with an absolute one discards the left side, and the
  // result would point outside the store.
  Path objectFile(const std::string& content) { return store / objectURI(content).substr(1); }

  TempDir dir;
  Path keyFile, root, store;
  // Declared after dir, so it is destroyed first and the server goes away while its directory
  // object still exists.
  std::unique_ptr<NginxServer> nginx;
};

TEST_F(NginxStore, FreshInstallThenUpdate) {
  const Path game1 = publish(1);
  Proc p = update({"-machine"});
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(finalLine(p.out), "OK 1");
  EXPECT_NE(p.out.find("\nP download "), std::string::npos) << p.out;
  EXPECT_EQ(contentOf(root), contentOf(game1));
  EXPECT_TRUE(fs::exists(root / ".tarv-update/installed.json"));
  EXPECT_FALSE(fs::exists(root / ".tarv-update/objects"));

  // Build 2, in human mode this time.
  const Path game2 = publish(2);
  Proc u = update();
  EXPECT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_EQ(u.err, "");
  EXPECT_TRUE(u.out.ends_with("\nГотово: сборка 2 (2024-05-02 12:00)\n")) << u.out;
  EXPECT_EQ(contentOf(root), contentOf(game2));
  EXPECT_FALSE(fs::exists(root / "old.txt"));
  const Path trash = root / ".tarv-update/trash";
  EXPECT_TRUE(!fs::exists(trash) || fs::is_empty(trash)) << "the replaced and dropped files are gone for good";

  // Every object came from nginx, once, whole; the update fetched only the changed and the added file.
  nginx->stop();
  const auto log = nginx->accessLog();
  std::vector<std::string> expected;
  for (const auto& [rel, content] : build(1)) expected.push_back(objectURI(content));
  expected.push_back(objectURI(build(2).at("Data/a.dat")));
  expected.push_back(objectURI(build(2).at("Data/new.dat")));
  auto got = objectRequests(log);
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  int manifests = 0;
  for (const auto& e : log) {
    EXPECT_EQ(e.method, "GET") << e.uri;
    // The store has no timestamp object: asked for, it is not there.
    EXPECT_EQ(e.status, e.uri == timestampStorePath() ? 404 : 200) << e.uri;
    EXPECT_EQ(e.protocol, "HTTP/1.1") << e.uri;
    if (e.uri == manifestStorePath()) ++manifests;
    if (e.uri.starts_with("/objects/")) {
      EXPECT_EQ(e.bodyBytes, int64_t(fs::file_size(store / e.uri.substr(1)))) << e.uri;
    }
  }
  EXPECT_EQ(manifests, 2);
}

TEST_F(NginxStore, RepairsDamagedFiles) {
  publish(1);
  ASSERT_EQ(update({"-machine"}).status, 0);
  const auto files = build(1);

  struct stat st;
  // Lambdas share st, so the returned time is a copy that later calls do not disturb.
  auto mtimeOf = [&](const Path& p) {
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto setMtime = [](const Path& p, timespec t) {
    timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Another content of the same size.
  auto flipFirstByte = [](const Path& p) {
    std::string c = readFile(p);
    c[0] = char(c[0] ^ 0x20);
    writeFile(p, c);
  };
  // The cases run in order on one installation. The fifth does no damage itself: it needs the
  // unrepaired file the fourth leaves behind, so the two must stay adjacent and in this order.
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const Path&)> damage;
    Args flags;
    bool repaired;
  } cases[] = {
      {"shorter", "Data/a.dat", [](const Path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, {}, true},
      {"missing executable", "engine/openmw.exe", [](const Path& p) { fs::remove(p); }, {}, true},
      {"same size, another time",
       "Data/noise.bin",
       [&](const Path& p) {
         timespec was = mtimeOf(p);
         flipFirstByte(p);
         // Setting the time explicitly, ten seconds off, makes the difference independent of how
         // fine the file system's clock is.
         was.tv_sec += 10;
         setMtime(p, was);
       },
       {},
       true},
      // Size and time as the cache recorded them: trusted without reading, until -verify re-hashes everything.
      {"same size and time",
       "Data/Тексты/readme.txt",
       [&](const Path& p) {
         // The time is taken before the write, which would change it, and put back afterwards.
         timespec was = mtimeOf(p);
         flipFirstByte(p);
         setMtime(p, was);
       },
       {},
       false},
      {"same size and time, -verify", "Data/Тексты/readme.txt", [](const Path&) {}, {"-verify"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path target = localPath(root, c.path);
    const size_t logged = nginx->accessLog().size();
    c.damage(target);
    // The marker stands for an absent file, so deletion and altered bytes go through the same
    // comparisons.
    const std::string damaged = fs::exists(target) ? readFile(target) : "<missing>";
    // Guards against a case that damages nothing and would pass trivially; for the fifth it proves
    // the fourth's damage is still there.
    ASSERT_NE(damaged, files.at(c.path));

    Args flags = c.flags;
    flags.push_back("-machine");
    Proc p = update(flags);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(finalLine(p.out), "OK 1");
    EXPECT_EQ(fs::exists(target) ? readFile(target) : "<missing>", c.repaired ? files.at(c.path) : damaged);
    if (c.repaired) {
      EXPECT_EQ(treeOf(root).at(c.path).exec, c.path == "engine/openmw.exe");
      // The run reads the manifest and the one object it needs; the log entry may trail the response a little.
      std::vector<NginxLogEntry> log;
      // Waits at most 100 times 20 ms, about two seconds, for two new entries. On timeout the loop
      // just ends and the comparison below fails.
      for (int i = 0; i < 100 && (log = nginx->accessLog()).size() < logged + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(objectRequests(log, logged), std::vector<std::string>{objectURI(files.at(c.path))});
    } else {
      EXPECT_EQ(p.out.find("\nP download "), std::string::npos) << p.out;
    }
  }
}

TEST_F(NginxStore, OfflineLeavesTheInstallationAlone) {
  publish(1);
  ASSERT_EQ(update({"-machine"}).status, 0);
  nginx->stop();
  // Taken with the state directory and modification times, so even rewriting a state file with the
  // same bytes would fail the comparisons below.
  const auto before = treeOf(root, true);
  ASSERT_TRUE(before.contains(".tarv-update/installed.json"));

  // Without flags the run changes nothing of its own accord: not even config.json, which it only reads.
  Proc p = runExe(kUpdater, {"-root", pathUTF8(root), "-machine"});
  EXPECT_EQ(p.status, 2) << p.out << p.err;
  EXPECT_EQ(p.err, "");
  const std::string last = finalLine(p.out);
  EXPECT_TRUE(last.starts_with("OFFLINE нет связи с сервером обновлений: ")) << last;
  EXPECT_EQ(treeOf(root, true), before);

  Proc human = runExe(kUpdater, {"-root", pathUTF8(root)});
  EXPECT_EQ(human.status, 2) << human.out << human.err;
  EXPECT_TRUE(human.out.starts_with("Проверка обновлений\nнет связи с сервером обновлений: ")) << human.out;
  EXPECT_TRUE(human.out.ends_with("\nЗапускаю то, что уже стоит.\n")) << human.out;
  EXPECT_EQ(treeOf(root, true), before);
}

// An unchanged manifest costs a 304 and no body, with nginx's own validators, gzip or not; a new one comes whole.
TEST_F(NginxStore, UnchangedManifestIsNotSentAgain) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip on" : "gzip off");
    fs::remove_all(root);
    fs::remove_all(store / "channels");
    nginx.reset();
    NginxOptions opt;
    opt.gzipJSON = gzip;
    nginx = std::make_unique<NginxServer>(store, opt);
    ASSERT_TRUE(nginx->started()) << nginx->error();
    publish(1);
    struct Step {
      const char* name;
      int publishBuild;  // 0: the store stays as it is
      Args flags;
      int status;  // nginx's answer to the manifest request
      std::string final;
    } steps[] = {
        {"fresh install", 0, {}, 200, "OK 1"},
        {"unchanged", 0, {}, 304, "OK 1"},
        {"-verify asks without validators", 0, {"-verify"}, 200, "OK 1"},
        {"new build", 2, {}, 200, "OK 2"},
        {"unchanged again", 0, {}, 304, "OK 2"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      if (s.publishBuild) publish(s.publishBuild);
      const size_t logged = nginx->accessLog().size();
      Args flags = s.flags;
      flags.push_back("-machine");
      Proc p = update(flags);
      EXPECT_EQ(p.status, 0) << p.out << p.err;
      EXPECT_EQ(finalLine(p.out), s.final);
      EXPECT_TRUE(fs::exists(root / ".tarv-update/envelope"));
      std::vector<NginxLogEntry> log;
      // The timestamp object first, which this store does not have, then the manifest.
      for (int i = 0; i < 100 && (log = nginx->accessLog()).size() <= logged + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_GT(log.size(), logged + 1);
      EXPECT_EQ(log[logged].uri, timestampStorePath());
      EXPECT_EQ(log[logged].status, 404);
      EXPECT_EQ(log[logged + 1].uri, manifestStorePath());
      EXPECT_EQ(log[logged + 1].status, s.status);
      if (s.status == 304) {
        EXPECT_EQ(log[logged + 1].bodyBytes, 0);
      }
    }
  }
}

// With a timestamp object an unchanged run is one conditional request of a few hundred bytes on the wire, a refresh
// costs it the small object and never the manifest, and a store that lost its timestamp reads as frozen.
TEST_F(NginxStore, TimestampKeepsAnUnchangedRunSmall) {
  publish(1, {"--valid-days", "7"});
  const Path manifestFile = store / manifestStorePath().substr(1);
  const Path timestampFile = store / timestampStorePath().substr(1);
  ASSERT_TRUE(fs::exists(timestampFile));
  // The requests of the run just made, once nginx has logged them all.
  size_t logged = 0;
  auto runLog = [&](size_t atLeast) {
    std::vector<NginxLogEntry> log;
    for (int i = 0; i < 100 && (log = nginx->accessLog()).size() < logged + atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = nginx->accessLog();
    std::vector<NginxLogEntry> run(log.begin() + std::ptrdiff_t(std::min(logged, log.size())), log.end());
    logged = log.size();
    return run;
  };
  auto refresh = [&] {
    return runExe(kPublish, {"refresh", "--store", pathUTF8(store), "--channel", "stable", "--key", pathUTF8(keyFile),
                             "--valid-days", "7"});
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<std::string, int>> requests;  // channel requests: path and status; objects aside
    std::string final;
    bool small = false;  // the whole run under 1 KB on the wire
  } steps[] = {
      {"fresh install", [] {}, {{timestampStorePath(), 200}, {manifestStorePath(), 200}}, "OK 1"},
      {"unchanged", [] {}, {{timestampStorePath(), 304}}, "OK 1", true},
      {"refreshed: the timestamp, never the manifest",
       [&] {
         const std::string before = readFile(manifestFile);
         const auto time = fs::last_write_time(manifestFile);
         Proc r = refresh();
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(readFile(manifestFile), before);
         EXPECT_EQ(fs::last_write_time(manifestFile), time);
       },
       {{timestampStorePath(), 200}},
       "OK 1",
       true},
      {"unchanged after the refresh", [] {}, {{timestampStorePath(), 304}}, "OK 1", true},
      {"a build without --valid-days on the channel rewrites the timestamp",
       [&] { publish(2); },
       {{timestampStorePath(), 200}, {manifestStorePath(), 200}},
       "OK 2"},
      {"the timestamp lost: frozen",
       [&] { fs::remove(timestampFile); },
       {{timestampStorePath(), 404}, {manifestStorePath(), 304}},
       "OFFLINE подписанная сборка на складе обновлений устарела: манифест обещает метку времени, а склад её не "
       "отдаёт — склад не обновляется или подменён"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    runLog(0);
    Proc p = update({"-machine"});
    EXPECT_EQ(p.status, s.final.starts_with("OK") ? 0 : 2) << p.out << p.err;
    EXPECT_EQ(finalLine(p.out), s.final);
    const auto run = runLog(s.requests.size());
    std::vector<std::pair<std::string, int>> channel;
    int64_t wire = 0;
    for (const auto& e : run) {
      wire += e.requestBytes + e.sentBytes;
      if (!e.uri.starts_with("/objects/")) channel.emplace_back(e.uri, e.status);
    }
    EXPECT_EQ(channel, s.requests);
    if (s.small) {
      EXPECT_LT(wire, 1024);
    }
    if (s.final == "OK 2") {
      EXPECT_EQ(check(nginx->url()).status, 0);
    }
  }
  // check finds the store that lost its timestamp unsound.
  Proc c = check(pathUTF8(store));
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("missing, but the manifest declares one"), std::string::npos) << c.err;
}

TEST_F(NginxStore, CheckOnSoundAndDamagedStores) {
  publish(1);
  const std::string url = nginx->url(), local = pathUTF8(store);
  for (const auto& where : {url, local}) {
    SCOPED_TRACE(where);
    Proc c = check(where);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("build 1 on stable/win: 5 files, 5 objects"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("problems found: 0"), std::string::npos) << c.err;
  }

  const auto files = build(1);
  const std::string a = files.at("Data/a.dat"), noise = files.at("Data/noise.bin");
  // Measured before any damage, because the expected message names both this size and the size 100
  // bytes shorter.
  const int64_t aStored = int64_t(fs::file_size(objectFile(a)));
  struct Case {
    const char* name;
    std::string path;  // of the damaged object's file
    std::function<void(const Path&)> damage;
    std::string says;
  } cases[] = {
      {"truncated gzip object", "Data/a.dat", [](const Path& p) { fs::resize_file(p, fs::file_size(p) - 100); },
       "Data/a.dat (object " + objectURI(a).substr(1) + "): stored size is " + std::to_string(aStored - 100) +
           " bytes, the manifest says " + std::to_string(aStored)},
      {"modified raw object", "Data/noise.bin",
       [](const Path& p) {
         // One flipped bit keeps the stored size, so only hashing the content can reveal it.
         std::string c = readFile(p);
         c[c.size() / 2] = char(c[c.size() / 2] ^ 1);
         writeFile(p, c);
       },
       "Data/noise.bin (object " + objectURI(noise).substr(1) + "): its content has SHA-256 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path object = objectFile(files.at(c.path));
    // The object is restored at the end of each case; otherwise the next one would report two
    // problems instead of one.
    const std::string good = readFile(object);
    c.damage(object);
    for (const auto& where : {url, local}) {
      SCOPED_TRACE(where);
      Proc p = check(where);
      EXPECT_EQ(p.status, 1) << p.err;
      EXPECT_NE(p.err.find(c.says), std::string::npos) << c.says << "\n" << p.err;
      EXPECT_NE(p.err.find("problems found: 1"), std::string::npos) << p.err;
    }
    writeFile(object, good);
  }

  // What check calls damaged, the updater refuses to install: a changed object is corrupt, not retried.
  const Path object = objectFile(noise);
  const std::string good = readFile(object);
  cases[1].damage(object);
  Proc u = update({"-machine"});
  EXPECT_EQ(u.status, 1) << u.out << u.err;
  EXPECT_EQ(finalLine(u.out), "E не скачать Data/noise.bin: скачанное не сходится с манифестом");
  // This test has installed nothing before, so the missing record shows that a failed first
  // install is not noted as installed.
  EXPECT_FALSE(fs::exists(root / ".tarv-update/installed.json"));
  writeFile(object, good);
  EXPECT_EQ(check(url).status, 0);
}

}  // namespace
}  // namespace tarv::test
