// End-to-end: updater runs killed with SIGKILL at random moments, then the normal run that must finish the job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json_file.h"
#include "support/hash_records.h"
#include "support/process_posix.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<StoreFile>;
using Clock = std::chrono::steady_clock;

const std::string kUpdater = TARV_UPDATE_TESTKEY_EXE;
const std::string kFaulty = TARV_UPDATE_FAULTY_EXE;
constexpr int kSigKilled = 128 + SIGKILL;

// Content of several kinds, so that the store holds gzip objects that shrink and grow, and raw ones.
class ContentMaker {
 public:
  explicit ContentMaker(uint64_t seed) : rng_(seed) {}
  size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  std::string noise(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(rng_());
    return s;
  }
  std::string text(size_t n) {
    static const char* words[] = {"меч ", "shield ", "torch ", "\n", "гоблин ", "42 ", "quest ", "\t"};
    std::string s;
    while (s.size() < n) s += words[pick(0, std::size(words) - 1)];
    s.resize(n);
    return s;
  }
  // Mostly small files, some mid-sized, a few of a few hundred KiB.
  std::string any() {
    size_t kind = pick(0, 19), n = kind == 0  ? pick(100 << 10, 400 << 10)
                                   : kind < 6 ? pick(4 << 10, 40 << 10)
                                              : pick(1, 4 << 10);
    return pick(0, 1) ? text(n) : noise(n);
  }

 private:
  std::mt19937_64 rng_;
};

struct Builds {
  Files first, second;
};

// Two builds of about 300 files in nested directories. The second replaces a third of the files (some keeping
// their size), adds new ones (some sharing content) and drops others, among them whole directory trees.
// Fixed seed: the builds are the same whatever moments the kills take.
const Builds& builds() {
  static const Builds b = [] {
    ContentMaker c(20240501);
    Builds b;
    const std::string shared = c.text(30000), empty;
    auto both = [&](const StoreFile& f) {
      b.first.push_back(f);
      b.second.push_back(f);
    };
    b.first.push_back({"engine/openmw.exe", c.noise(200000), true});
    b.second.push_back({"engine/openmw.exe", c.noise(210000), true});
    both({"bin/launch.sh", "#!/bin/sh\nexec ../engine/openmw.exe \"$@\"\n", true, "raw"});
    both({"Data/empty.txt", empty, false, "raw"});
    both({"Data/empty-gz.txt", empty});
    for (int i = 0; i < 3; ++i) b.first.push_back({format("Data/Textures/common/white%d.dds", i), shared});
    for (int i = 0; i < 250; ++i) {
      const char* dirs[] = {"Data/Meshes/a", "Data/Meshes/b/c", "Data/Textures/x/y/z", "Sound/Voice/n1", "Scripts"};
      std::string path = format("%s/f%d.bin", dirs[i % 5], i), content = c.any();
      std::string enc = i % 7 == 0 ? "raw" : "";
      b.first.push_back({path, content, false, enc});
      if (i % 11 == 0) continue;  // dropped by the second build
      if (i % 3 == 0) {
        // Replaced: every other one by content of the same size, which only the hash tells apart.
        std::string next = i % 2 ? c.noise(content.size()) : c.any();
        b.second.push_back({path, next, false, enc});
      } else {
        b.second.push_back({path, content, false, enc});
      }
    }
    for (int i = 0; i < 15; ++i) b.first.push_back({format("Old/Stuff/deep/x%d.dat", i), c.any()});
    for (int i = 0; i < 10; ++i) b.first.push_back({format("Legacy/a/b/c%d.dat", i), c.any(), false, "raw"});
    for (int i = 0; i < 40; ++i) b.second.push_back({format("Data/New/d%d/n%d.esp", i % 4, i), c.any()});
    for (int i = 0; i < 4; ++i) b.second.push_back({format("Data/Textures/common/white%d.dds", i), c.text(50000)});
    for (int i = 0; i < 4; ++i) b.second.push_back({format("Data/Shared/copy%d.dds", i), shared});
    return b;
  }();
  return b;
}

// The player's own files, listed by no build.
const std::map<std::string, std::string>& playerFiles() {
  static const std::map<std::string, std::string> files = [] {
    ContentMaker c(7);
    return std::map<std::string, std::string>{
        {"saves/slot1.sav", c.noise(5000)},
        {"saves/slot2.sav", c.noise(0)},
        {"Data/Meshes/a/mymod.nif", c.text(3000)},
        {"MyMods/pack/readme.txt", "мой мод"},
        {"MyMods/pack/deeper/data.bin", c.noise(70000)},
        {"Old/Stuff/notes.txt", "заметки в каталоге, который вторая сборка опустошает"},
    };
  }();
  return files;
}

void writePlayerFiles(const TempDir& root) {
  for (const auto& [path, content] : playerFiles()) root.write(path, content);
  fs::create_directories(root.path() / "Screenshots");
}

// Points of a run from which a kill is timed: its start, or the first output line that marks a phase.
enum class Mark { start, compare, download, install, installed, count };
const char* const kMarkNames[] = {"start", "compare", "download", "install", "after install"};

std::optional<Mark> markOf(std::string_view line) {
  if (line == "S Проверка файлов") return Mark::compare;
  if (line.starts_with("S Загрузка:")) return Mark::download;
  if (line == "S Установка") return Mark::install;
  // The last apply report (done equals total) ends the install: stale files, state and trash follow.
  if (line.starts_with("P apply ")) {
    auto numbers = line.substr(8);
    size_t sp = numbers.find(' ');
    if (sp != std::string_view::npos && numbers.substr(0, sp) == numbers.substr(sp + 1)) return Mark::installed;
  }
  return std::nullopt;
}

// File events in the state directory that mark narrow windows: an object's download or decoding begun, an
// object filed (its partial file not yet deleted), a file moved into the trash (replaced or stale, its successor
// not yet in place), a state file being written.
enum class Event { partial, decoding, filed, trashed, stateWrite, count };
const char* const kEventNames[] = {"partial file", "decoding", "object filed", "moved to trash", "state write"};

// Counts the events of a run from the moment it starts, and kills it at the nth event of one kind. It works on its
// own thread and signals through a pidfd, which cannot reach another process once the updater has been reaped.
class EventWatch {
 public:
  EventWatch(const Path& root, std::optional<std::pair<Event, int>> kill) : kill_(kill) {
    const Path state = root / ".tarv-update";
    // The run would create them itself; made beforehand, they can be watched from its first moment. Objects go
    // in 256 folders by their digest's first two digits.
    fs::create_directories(state / "trash");
    ino_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(ino_, 0) << std::strerror(errno);
    state_ = inotify_add_watch(ino_, state.c_str(), IN_CREATE);
    constexpr std::string_view kHex = "0123456789abcdef";
    for (char hi : kHex)
      for (char lo : kHex) {
        const Path folder = state / "objects" / std::string{hi, lo};
        fs::create_directories(folder);
        objects_.insert(inotify_add_watch(ino_, folder.c_str(), IN_CREATE | IN_MOVED_TO));
      }
    trash_ = inotify_add_watch(ino_, (state / "trash").c_str(), IN_MOVED_TO);
  }
  ~EventWatch() {
    finish();
    if (ino_ >= 0) close(ino_);
  }
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

  void start(pid_t pid) {
    pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
    EXPECT_GE(pidfd_, 0) << std::strerror(errno);
    thread_ = std::thread([this] { loop(); });
  }
  // Waits for the watch to end (with the updater) and returns the counts.
  const std::map<Event, int>& finish() {
    if (thread_.joinable()) thread_.join();
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    return counts_;
  }
  bool killed() const { return killed_; }

 private:
  void loop() {
    pollfd fds[2] = {{ino_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    alignas(inotify_event) char buf[16384];
    for (;;) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      for (ssize_t n; (n = read(ino_, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (auto e = classify(*ev)) onEvent(*e);
        }
      }
      // Events that arrived before the exit have been counted above.
      if (fds[1].revents & POLLIN) return;
    }
  }
  std::optional<Event> classify(const inotify_event& ev) const {
    std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    const bool object = objects_.contains(ev.wd);
    if (object && (ev.mask & IN_CREATE) && name.ends_with(".part")) return Event::partial;
    // Any other new file there holds decoded content (the engine decodes into a ".tmp" file).
    if (object && (ev.mask & IN_CREATE)) return Event::decoding;
    if (object && (ev.mask & IN_MOVED_TO)) return Event::filed;
    if (ev.wd == trash_ && (ev.mask & IN_MOVED_TO)) return Event::trashed;
    if (ev.wd == state_ && (ev.mask & IN_CREATE) && name.ends_with(".tmp")) return Event::stateWrite;
    return std::nullopt;
  }
  void onEvent(Event e) {
    int n = ++counts_[e];
    if (!killed_ && kill_ && kill_->first == e && kill_->second == n) {
      syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
      killed_ = true;
    }
  }

  std::optional<std::pair<Event, int>> kill_;
  int ino_ = -1, pidfd_ = -1, state_ = -1, trash_ = -1;
  std::set<int> objects_;
  std::thread thread_;
  std::map<Event, int> counts_;
  std::atomic<bool> killed_ = false;
};

// Where a run is killed: a delay after an output mark, or the nth event of a kind.
struct Kill {
  std::variant<std::pair<Mark, Clock::duration>, std::pair<Event, int>> at;
  // The order of the phases that the kill falls in, so that a round can take its kills in that order.
  int rank() const {
    static const int eventRank[] = {2, 2, 2, 3, 4};
    if (auto* m = std::get_if<0>(&at)) return int(m->first) * 2;
    return eventRank[int(std::get<1>(at).first)] * 2 + 1;
  }
  std::string name() const {
    if (auto* m = std::get_if<0>(&at)) return kMarkNames[int(m->first)];
    return kEventNames[int(std::get<1>(at).first)];
  }
};

// What a run looked like: how long each phase lasted (from its mark to the next mark, or to the end of the run)
// and how many events of each kind it had.
struct Profile {
  std::map<Mark, Clock::duration> phase;
  std::map<Event, int> events;
};

struct Outcome {
  Proc proc;
  Profile profile;
};

// Runs the updater on root against store. With a kill, or when asked to profile the run, its events are watched;
// a plain run touches nothing beforehand.
Outcome runUpdater(const Path& root, const TestStore& store, const std::optional<Kill>& kill = std::nullopt,
                   bool profile = false) {
  Outcome o;
  pid_t child = -1;
  bool killed = false;
  std::optional<std::pair<Mark, Clock::duration>> afterMark;
  std::optional<std::pair<Event, int>> atEvent;
  if (kill && kill->at.index() == 0) afterMark = std::get<0>(kill->at);
  if (kill && kill->at.index() == 1) atEvent = std::get<1>(kill->at);
  std::optional<EventWatch> watch;
  if (kill || profile) watch.emplace(root, atEvent);
  std::map<Mark, Clock::time_point> seen;
  auto reach = [&](Mark m) {
    seen.emplace(m, Clock::now());
    if (!killed && afterMark && afterMark->first == m) {
      std::this_thread::sleep_for(afterMark->second);
      // The child is not reaped while these callbacks run, so the pid is still the updater's.
      ::kill(child, SIGKILL);
      killed = true;
    }
  };
  RunOptions opts{.whileRunning =
                      [&](pid_t pid) {
                        child = pid;
                        if (watch) watch->start(pid);
                        reach(Mark::start);
                      },
                  .onLine =
                      [&](std::string_view line) {
                        if (auto m = markOf(line)) reach(*m);
                      }};
  o.proc = runExe(kUpdater, {"-root", pathUTF8(root), "-server", store.url(), "-machine"}, opts);
  auto end = Clock::now();
  // Marks come in the order of their values.
  for (auto it = seen.begin(); it != seen.end(); ++it)
    o.profile.phase[it->first] = (std::next(it) == seen.end() ? end : std::next(it)->second) - it->second;
  if (watch) o.profile.events = watch->finish();
  return o;
}

std::string relPath(const Path& root, const Path& p) { return pathUTF8(p.lexically_relative(root)); }

// The installation is exactly the build plus the player's files, with nothing half-done left anywhere.
void expectInstalled(const TempDir& root, const Files& files, const Manifest& m) {
  std::set<std::string> expected, found, leftovers;
  for (const StoreFile& f : files) {
    expected.insert(f.path);
    Path p = localPath(root.path(), f.path);
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << f.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f.path;
    EXPECT_EQ(st.st_mode & 0777, f.exec ? 0755u : 0644u) << f.path;
    EXPECT_TRUE(root.read(f.path) == f.content) << f.path << " differs from the build";
  }
  for (const auto& [path, content] : playerFiles()) {
    expected.insert(path);
    EXPECT_TRUE(root.read(path) == content) << "the player's " << path << " changed";
  }
  EXPECT_TRUE(fs::is_directory(root.path() / "Screenshots"));

  const Path state = root.path() / ".tarv-update";
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    std::string rel = relPath(root.path(), e.path()), name = pathUTF8(e.path().filename());
    if (name.ends_with(".tarvnew") || name.ends_with(".part") || name.ends_with(".tmp")) leftovers.insert(rel);
    // The state directory is the updater's own: only left-over files count there.
    if (e.is_regular_file() && !rel.starts_with(".tarv-update/")) found.insert(rel);
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(leftovers, std::set<std::string>{});

  Manifest installed;
  ASSERT_TRUE(readJSON(state / "installed.json", installed));
  EXPECT_EQ(encodeJSON(installed), encodeJSON(m));
  EXPECT_EQ(root.read(".tarv-update/state.json"), format("{\"maxBuild\":%d}", m.Build));
  EXPECT_FALSE(fs::exists(state / "objects"));
  EXPECT_TRUE(!fs::exists(state / "trash") || fs::is_empty(state / "trash"));

  // A cache record that matches a file's size and time must hold that file's true hash, or later runs would
  // trust a wrong file.
  test::StoredHashes cache;
  ASSERT_TRUE(readJSON(state / "hashes.json", cache));
  auto index = indexOf(m);
  for (const auto& [path, rec] : cache) {
    ASSERT_TRUE(index.contains(path)) << "cache record for " << path;
    auto info = statPath(localPath(root.path(), path));
    if (info && info->size == rec.Size && info->mtimeNs == rec.MTime) {
      EXPECT_EQ(rec.SHA, index.at(path).SHA256) << path;
    }
  }
}

// What a killed run left half-done, by kind; the recovery run has to clear all of it.
std::set<std::string> halfDone(const TempDir& root) {
  std::set<std::string> kinds;
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    std::string rel = relPath(root.path(), e.path());
    if (rel.ends_with(".part")) kinds.insert("partial download");
    if (rel.ends_with(".tmp")) kinds.insert(rel.starts_with(".tarv-update/objects/") ? "decoding" : "state write");
    if (rel.ends_with(".tarvnew")) kinds.insert("staged file");
    if (rel.starts_with(".tarv-update/trash/")) kinds.insert("trash");
  }
  return kinds;
}

void expectPlayerFilesIntact(const TempDir& root) {
  for (const auto& [path, content] : playerFiles())
    EXPECT_TRUE(root.read(path) == content) << "the player's " << path << " changed";
}

// A cache record that matches a file's size and time holds that file's true hash, whatever build it is of.
void expectCacheTrue(const TempDir& root) {
  test::StoredHashes cache;
  if (!readJSON(root.path() / ".tarv-update" / "hashes.json", cache)) return;
  for (const auto& [path, rec] : cache) {
    Path p = localPath(root.path(), path);
    auto info = statPath(p);
    if (!info || info->size != rec.Size || info->mtimeNs != rec.MTime) continue;
    EXPECT_EQ(sha256Of(root.read(path)), rec.SHA) << path << " is not what its cache record says";
  }
}

// A run with the store out of reach ends with status 1, or with status 2 only when every file that installed.json
// lists is in place: the launcher then starts the game as installed.
void expectOfflineOutcome(const TempDir& root) {
  Proc p = runExe(kUpdater, {"-root", pathUTF8(root.path()), "-server", "http://127.0.0.1:1", "-machine"}, {});
  ASSERT_TRUE(p.status == 1 || p.status == 2) << p.status << "\n" << p.out << p.err;
  if (p.status == 2) {
    Manifest installed;
    ASSERT_TRUE(readJSON(root.path() / ".tarv-update" / "installed.json", installed));
    for (const FileEntry& e : installed.files()) {
      auto info = statPath(localPath(root.path(), e.Path));
      EXPECT_TRUE(info && info->regular) << e.Path << " is missing after an offline run that reported OFFLINE";
    }
  }
  expectPlayerFilesIntact(root);
}

class UpdateKill : public ::testing::Test {
 protected:
  UpdateKill() {
    const auto& b = builds();
    BuildOptions o1, o2;
    o1.build = 1;
    o2.build = 2;
    m1 = publish(store, b.first, o1);
    m2 = publish(store, b.second, o2);
    envelope1 = signedEnvelope(m1);
    envelope2 = signedEnvelope(m2);
  }
  void serve(int build) { store.put(manifestStorePath(), build == 1 ? envelope1 : envelope2); }

  TestStore store;
  Manifest m1, m2;
  std::string envelope1, envelope2;
};

TEST_F(UpdateKill, KilledRunsAreFinishedByTheNextNormalRun) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("TARV_KILL_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE(format("kill seed %d (TARV_KILL_SEED=%d draws the same moments)", int64_t(seed), int64_t(seed)));
  std::mt19937_64 rng(seed);
  const auto& b = builds();

  // One uninterrupted pass first measures a fresh install and an update: how long their phases last and how
  // many events of each kind they have.
  Profile fresh, update;
  {
    TempDir root;
    writePlayerFiles(root);
    serve(1);
    auto first = runUpdater(root.path(), store, std::nullopt, true);
    ASSERT_EQ(first.proc.status, 0) << first.proc.out << first.proc.err;
    expectInstalled(root, b.first, m1);
    serve(2);
    auto second = runUpdater(root.path(), store, std::nullopt, true);
    ASSERT_EQ(second.proc.status, 0) << second.proc.out << second.proc.err;
    expectInstalled(root, b.second, m2);
    fresh = first.profile;
    update = second.profile;
    for (Mark m : {Mark::start, Mark::compare, Mark::download, Mark::install, Mark::installed}) {
      ASSERT_TRUE(fresh.phase.contains(m)) << kMarkNames[int(m)];
      ASSERT_TRUE(update.phase.contains(m)) << kMarkNames[int(m)];
    }
    // A fresh install replaces and removes nothing; every other kind of event is in both.
    for (int e = 0; e < int(Event::count); ++e) EXPECT_GT(update.events[Event(e)], 0) << kEventNames[e];
  }

  // Round 0 installs build 1 into a game with only the player's files; the others update build 1 to build 2.
  const int kRounds = 4, kKillsPerRound = 5;
  std::map<std::string, int> landed, left;  // kills that struck, by where; and what they left half-done
  int finished = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(format("round %d", round));
    TempDir root;
    writePlayerFiles(root);
    serve(1);
    if (round > 0) {
      auto setup = runUpdater(root.path(), store);
      ASSERT_EQ(setup.proc.status, 0) << setup.proc.out << setup.proc.err;
      serve(2);
    }
    const Profile& profile = round == 0 ? fresh : update;

    // Each kill comes after a mark, by a delay within the length of its phase in the measured run, or at the
    // nth event of a kind that run had. The kills of a round go in phase order, so that each finds its phase
    // still to do in full (a run killed while downloading leaves the whole install to the next). Runs after a
    // kill do less, so a kill may come later than aimed, or never when the run ends first.
    std::vector<Kill> kills;
    while (kills.size() < size_t(kKillsPerRound)) {
      int kind = std::uniform_int_distribution<int>(0, int(Mark::count) + int(Event::count) - 1)(rng);
      if (kind < int(Mark::count)) {
        auto window = std::chrono::duration_cast<std::chrono::microseconds>(profile.phase.at(Mark(kind))).count();
        auto delay = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, window)(rng));
        kills.push_back({std::make_pair(Mark(kind), Clock::duration(delay))});
      } else if (int count = profile.events.contains(Event(kind - int(Mark::count)))
                                 ? profile.events.at(Event(kind - int(Mark::count)))
                                 : 0;
                 count > 0) {
        kills.push_back({std::make_pair(Event(kind - int(Mark::count)), std::uniform_int_distribution(1, count)(rng))});
      }
    }
    std::stable_sort(kills.begin(), kills.end(), [](const Kill& x, const Kill& y) { return x.rank() < y.rank(); });

    for (const Kill& kill : kills) {
      std::string aim = kill.name();
      if (auto* m = std::get_if<0>(&kill.at))
        aim += format(" + %d us", int64_t(std::chrono::duration_cast<std::chrono::microseconds>(m->second).count()));
      else
        aim += format(" #%d", std::get<1>(kill.at).second);
      SCOPED_TRACE("kill at " + aim);
      auto o = runUpdater(root.path(), store, kill);
      // A run either dies by the kill or, started after earlier kills, completes before it.
      ASSERT_TRUE(o.proc.status == kSigKilled || o.proc.status == 0) << o.proc.status << "\n"
                                                                     << o.proc.out << o.proc.err;
      if (o.proc.status == kSigKilled)
        ++landed[kill.name()];
      else
        ++finished;
      expectPlayerFilesIntact(root);
      expectCacheTrue(root);
      for (const auto& kind : halfDone(root)) ++left[kind];
    }

    // The store out of reach first: what the kills left must not be reported as a playable installation.
    ASSERT_NO_FATAL_FAILURE(expectOfflineOutcome(root));
    expectCacheTrue(root);
    auto recovery = runUpdater(root.path(), store);
    ASSERT_EQ(recovery.proc.status, 0) << recovery.proc.out << recovery.proc.err;
    EXPECT_EQ(linesOf(recovery.proc.out).back(), format("OK %d", round == 0 ? 1 : 2));
    // Directories that a killed run emptied of stale files may stay (the next run finds those files gone and
    // names no directory to delete); they hold no file, so the check below does not see them.
    ASSERT_NO_FATAL_FAILURE(expectInstalled(root, round == 0 ? b.first : b.second, round == 0 ? m1 : m2));

    // What the recovery recorded agrees with the files: the next run has nothing to fetch.
    auto again = runUpdater(root.path(), store);
    ASSERT_EQ(again.proc.status, 0) << again.proc.out << again.proc.err;
    for (const auto& line : linesOf(again.proc.out)) EXPECT_FALSE(line.starts_with("S Загрузка")) << line;
  }

  int killed = 0;
  std::string where, leftText;
  for (const auto& [name, n] : landed) {
    killed += n;
    where += format(" %s %d,", name, n);
  }
  for (const auto& [kind, n] : left) leftText += format(" %s %d,", kind, n);
  // Without a single kill that struck, the rounds above would prove nothing.
  EXPECT_GT(killed, 0);
  std::printf("killed %d runs (at%s) and %d ended first; kills left half-done:%s seed %llu\n", killed, where.c_str(),
              finished, leftText.c_str(), static_cast<unsigned long long>(seed));
}

// Every kill point of an update, in turn: the faulty updater dies at the nth directory created, rename or removal
// of the run. After each, a run with the store out of reach must fail or find the game exactly one build, and a
// run with the store back must install build 2 whole.
class EveryKillPoint : public ::testing::Test {
 protected:
  // Two small builds with every kind of change: replaced, added, shared, empty and dropped files, a file that
  // becomes a directory and a directory that becomes a file.
  EveryKillPoint() {
    ContentMaker c(99);
    first = {{"engine/openmw.exe", c.noise(9000), true},
             {"settings.ini", "volume=1\n"},
             {"Data/same.txt", c.text(3000)},
             {"Old/legacy.txt", c.text(500)},
             {"Old/deep/a.txt", c.text(700)},
             {"Maps/notes", "a file in build 1"},
             {"Pack/a.bin", c.noise(2000)},
             {"Pack/b.bin", c.noise(100), false, "raw"}};
    second = {{"engine/openmw.exe", c.noise(9500), true},
              {"settings.ini", "volume=2\n"},
              {"Data/same.txt", first[2].content},
              {"Maps/notes/x.txt", "a directory in build 2"},
              {"Pack", c.text(1200)},
              {"Data/empty.txt", "", false, "raw"}};
    const std::string shared = c.text(4000);
    for (int i = 0; i < 4; ++i) {
      std::string content = c.any();
      first.push_back({format("Data/f%d.bin", i), content, false, i == 3 ? "raw" : ""});
      second.push_back({format("Data/f%d.bin", i), i < 2 ? c.any() : content, false, i == 3 ? "raw" : ""});
      second.push_back({format("Data/New/n%d.esp", i), i < 2 ? shared : c.any()});
    }
    BuildOptions o1, o2;
    o1.build = 1;
    o2.build = 2;
    m1 = publish(store, first, o1);
    m2 = publish(store, second, o2);
    envelope1 = signedEnvelope(m1);
    envelope2 = signedEnvelope(m2);
  }

  const std::map<std::string, std::string> player = {
      {"saves/slot.sav", "my save"}, {"Data/mymod.esp", "my mod"}, {"Old/notes.txt", "my notes"}};

  // A game with build 1 installed and the player's files, its state directory on another volume when asked.
  void prepare(const Path& root, const std::optional<Path>& stateVolume) {
    fs::remove_all(root);
    fs::create_directories(root);
    if (stateVolume) {
      fs::remove_all(*stateVolume);
      fs::create_directories(*stateVolume);
      fs::create_symlink(*stateVolume, root / ".tarv-update");
    }
    for (const auto& [path, content] : player) writeFile(localPath(root, path), content);
    store.put(manifestStorePath(), envelope1);
    Proc p = runExe(kUpdater, {"-root", pathUTF8(root), "-server", store.url(), "-machine"});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    store.put(manifestStorePath(), envelope2);
  }

  // The files outside the state directory, with their contents.
  static std::map<std::string, std::string> tree(const Path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = relPath(root, e.path());
      if (rel == ".tarv-update" || rel.starts_with(".tarv-update/")) continue;
      if (!e.is_directory() || e.is_symlink()) files[rel] = e.is_regular_file() ? readFile(e.path()) : "<not a file>";
    }
    return files;
  }
  std::map<std::string, std::string> expected(const Files& build) const {
    std::map<std::string, std::string> files(player.begin(), player.end());
    for (const StoreFile& f : build) files[f.path] = f.content;
    return files;
  }

  // The kill points of an update: directories created, renames and removals of a run that is not killed.
  int killPoints(const Path& root, const std::optional<Path>& stateVolume) {
    prepare(root, stateVolume);
    const Path counts = root.parent_path() / "counts";
    Proc p = runExe(kFaulty, {"-root", pathUTF8(root), "-server", store.url(), "-machine"},
                    {.env = {"TARV_FAULT_COUNTS=" + pathUTF8(counts)}});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(tree(root), expected(second));
    int n = 0, k = 0;
    std::istringstream in(readFile(counts));
    for (std::string op; in >> op >> k;)
      if (op == "mkdir" || op == "rename" || op == "remove") n += k;
    return n;
  }

  void everyPoint(const std::optional<Path>& stateVolume) {
    TempDir work;
    const Path root = work.path() / "game";
    const int points = killPoints(root, stateVolume);
    ASSERT_GT(points, 20);
    // Instrumented builds take every third point: the same kinds of step at a third of the time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int stride = 3;
#else
    const int stride = 1;
#endif
    int killed = 0, offlinePlayable = 0;
    for (int n = 1; n <= points; n += stride) {
      SCOPED_TRACE(format("killed at the %dth change of %d", n, points));
      prepare(root, stateVolume);
      Proc k = runExe(kFaulty, {"-root", pathUTF8(root), "-server", store.url(), "-machine"},
                      {.env = {format("TARV_FAULT=kill:%d", n)}});
      ASSERT_TRUE(k.status == kSigKilled || k.status == 0) << k.status << "\n" << k.out << k.err;
      killed += k.status == kSigKilled;

      Proc off = runExe(kUpdater, {"-root", pathUTF8(root), "-server", "http://127.0.0.1:1", "-machine"});
      ASSERT_TRUE(off.status == 1 || off.status == 2) << off.status << "\n" << off.out << off.err;
      const auto files = tree(root);
      for (const auto& [path, content] : player) EXPECT_EQ(files.contains(path) ? files.at(path) : "", content);
      if (off.status == 2) {
        ++offlinePlayable;
        Manifest m;
        ASSERT_TRUE(readJSON(root / ".tarv-update" / "installed.json", m));
        ASSERT_TRUE(m.Build == 1 || m.Build == 2) << m.Build;
        EXPECT_EQ(files, expected(m.Build == 1 ? first : second)) << "OFFLINE with the game not one build";
      } else {
        EXPECT_THAT(off.out, ::testing::HasSubstr("обновление было прервано")) << off.out;
        if (std::getenv("TARV_KILL_VERBOSE")) std::printf("kill %d: %s %s", n, off.out.c_str(), off.err.c_str());
      }

      Proc on = runExe(kUpdater, {"-root", pathUTF8(root), "-server", store.url(), "-machine"});
      ASSERT_EQ(on.status, 0) << on.out << on.err;
      EXPECT_EQ(tree(root), expected(second));
      EXPECT_FALSE(fs::exists(root / ".tarv-update" / "swaps.json"));
      EXPECT_TRUE(fs::is_empty(root / ".tarv-update" / "trash"));
    }
    EXPECT_GT(killed, 0);
    std::printf("%d kill points, %d runs killed, %d offline runs found one build\n", points, killed, offlinePlayable);
  }

  TestStore store;
  Files first, second;
  Manifest m1, m2;
  std::string envelope1, envelope2;
};

TEST_F(EveryKillPoint, OfAnUpdate) { everyPoint(std::nullopt); }

// An install that fails on its own (a file that cannot be replaced, a disk that fills, a flush that fails) puts
// the game back to build 1 before it reports the error; the offline run then finds one build, and the store
// brings build 2.
TEST_F(EveryKillPoint, FailedInstallsAreUndone) {
  struct Case {
    const char* name;
    std::string fault;
    std::string error;  // what the E line holds
  };
  const std::vector<Case> cases = {
      {"a file that cannot be replaced", "fail:rename:1:EPERM:game/settings.ini",
       "E не заменить settings.ini: rename "},
      {"a disk that fills while files are copied into place", "fail:write:1:ENOSPC:.tarvnew",
       ".tarvnew: No space left on device"},
      {"a flush of the records that fails", "fail:sync:1:EIO:installed.json", "Input/output error"},
  };
  TempDir work;
  const Path root = work.path() / "game";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(root, std::nullopt);
    Proc p = runExe(kFaulty, {"-root", pathUTF8(root), "-server", store.url(), "-machine"},
                    {.env = {"TARV_FAULT=" + c.fault}});
    ASSERT_EQ(p.status, 1) << p.out << p.err;
    EXPECT_THAT(linesOf(p.out).back(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(tree(root), expected(first));
    EXPECT_FALSE(fs::exists(root / ".tarv-update" / "swaps.json"));

    Proc off = runExe(kUpdater, {"-root", pathUTF8(root), "-server", "http://127.0.0.1:1", "-machine"});
    EXPECT_EQ(off.status, 2) << off.out << off.err;
    Proc on = runExe(kUpdater, {"-root", pathUTF8(root), "-server", store.url(), "-machine"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(tree(root), expected(second));
  }
}

TEST_F(EveryKillPoint, OfAnUpdateWithTheStateDirectoryOnAnotherVolume) {
  char tmpl[] = "/dev/shm/tarv-state-XXXXXX";
  struct stat shm {
  }, here{};
  TempDir probe;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(probe.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      !::mkdtemp(tmpl))
    GTEST_SKIP() << "needs a writable /dev/shm on another file system than " << probe.path();
  struct Cleanup {
    Path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{tmpl};
  everyPoint(Path(tmpl) / "state");
}

}  // namespace
}  // namespace tarv::test

namespace tarv::test {
namespace {

// A big file rebuilt from its installed copy, killed at every write of the rebuild: the next run finishes it from
// what the killed one wrote and the installed copy, by ranges, never by the whole object.
TEST(RebuildKill, EveryWriteOfARebuildIsResumed) {
  ContentMaker c(7);
  std::string old = c.noise(3 << 20);
  for (size_t at = 200000; at < old.size(); at += 700000) old.replace(at, 100000, c.text(100000));
  std::string now = old;
  for (size_t at : {300000, 1400000, 2600000}) now.replace(at, 40000, c.noise(40000));

  TestStore store;
  IndexedObject pack1 = indexedObject(StoreFile{"Data/pack.bsa", old});
  IndexedObject pack2 = indexedObject(StoreFile{"Data/pack.bsa", now});
  for (const IndexedObject* p : {&pack1, &pack2}) {
    store.put(objectStorePath(p->entry.SHA256), p->object);
    store.put(objectStorePath(p->entry.Chunks[0].SHA256), p->index);
  }
  auto envelope = [](const IndexedObject& p, int64_t build) {
    Manifest m = manifestOf({}, {.build = build});
    m.Files->push_back(p.entry);
    return signedEnvelope(m);
  };
  const std::string object = objectStorePath(pack2.entry.SHA256);
  // Bytes of the new object the store sent from request first on, and whether any request took it whole.
  auto sentSince = [&](size_t first, bool& whole) {
    uint64_t n = 0;
    const auto all = store.requests();
    for (size_t i = first; i < all.size(); ++i) {
      if (all[i].path != object) continue;
      unsigned long long a = 0, b = 0;
      if (std::sscanf(all[i].range.c_str(), "bytes=%llu-%llu", &a, &b) == 2)
        n += b - a + 1;
      else
        whole = true;
    }
    return n;
  };

  TempDir work;
  const Path root = work.path() / "game";
  auto prepare = [&] {
    fs::remove_all(root);
    fs::create_directories(root);
    store.put(manifestStorePath(), envelope(pack1, 1));
    Proc p = runExe(kUpdater, {"-root", pathUTF8(root), "-server", store.url(), "-machine"});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    ASSERT_EQ(readFile(root / "Data" / "pack.bsa"), old);
    store.put(manifestStorePath(), envelope(pack2, 2));
  };

  // The writes of an unkilled update, and what it fetched.
  prepare();
  const Path counts = work.path() / "counts";
  size_t mark = store.requests().size();
  Proc full = runExe(kFaulty, {"-root", pathUTF8(root), "-server", store.url(), "-machine"},
                     {.env = {"TARV_FAULT=kill:1000000000:write:.rebuild", "TARV_FAULT_COUNTS=" + pathUTF8(counts)}});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  bool whole = false;
  const uint64_t planned = sentSince(mark, whole);
  ASSERT_FALSE(whole);
  ASSERT_GT(planned, 0u);
  ASSERT_LT(planned, pack2.object.size() / 4);
  int writes = 0, k = 0;
  std::istringstream in(readFile(counts));
  for (std::string op; in >> op >> k;)
    if (op == "matched") writes = k;
  ASSERT_GT(writes, 4);

  int resumedCheaper = 0;
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE(format("killed at write %d of %d", n, writes));
    prepare();
    Proc killed = runExe(kFaulty, {"-root", pathUTF8(root), "-server", store.url(), "-machine"},
                         {.env = {format("TARV_FAULT=kill:%d:write:.rebuild", n)}});
    ASSERT_TRUE(killed.status == kSigKilled || killed.status == 0) << killed.status << killed.out << killed.err;
    mark = store.requests().size();
    Proc on = runExe(kUpdater, {"-root", pathUTF8(root), "-server", store.url(), "-machine"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(readFile(root / "Data" / "pack.bsa"), now);
    const uint64_t resumed = sentSince(mark, whole);
    EXPECT_FALSE(whole);
    resumedCheaper += killed.status == kSigKilled && resumed < planned;
    for (const auto& e : fs::recursive_directory_iterator(root / ".tarv-update"))
      EXPECT_FALSE(e.path().string().find(".rebuild") != std::string::npos) << e.path();
  }
  EXPECT_GT(resumedCheaper, 0) << "no resumed run took the ranges that the killed one had fetched";
}

}  // namespace
}  // namespace tarv::test
