// The Windows implementations of file operations, the instance lock and game probe, the executable's path,
// console output and console interrupts.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/win32.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/probes.h"
#include "platform/self_path.h"
#include "support/temp_dir.h"

namespace tarv {
namespace {

using test::TempDir;

// A handle held open as another program would, closed at the end of the scope.
class Held {
 public:
  Held(const Path& p, DWORD access, DWORD share)
      : h_(CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Held() {
    if (ok()) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

Result<> writeFile(const Path& p, std::string_view data) {
  auto f = File::open(p, File::Mode::write);
  if (!f) return fail(f.error());
  if (auto st = f->write(data); !st) return st;
  return f->close();
}

Result<std::string> readFile(const Path& p) {
  auto f = File::open(p, File::Mode::read);
  if (!f) return fail(f.error());
  std::string out;
  std::vector<char> buf(7);
  for (;;) {
    auto n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(FsWindows, PathsFromUTF8AndLocalPaths) {
  Path p = pathFromUTF8("C:\\Игры\\Тарволин");
  EXPECT_EQ(p.native(), L"C:\\\u0418\u0433\u0440\u044b\\\u0422\u0430\u0440\u0432\u043e\u043b\u0438\u043d");
  EXPECT_EQ(pathUTF8(p), "C:\\Игры\\Тарволин");
  EXPECT_EQ(localPath(Path(L"C:\\Game"), "Data/Textures/камень.dds").native(),
            L"C:\\Game\\Data\\Textures\\\u043a\u0430\u043c\u0435\u043d\u044c.dds");
  // Invalid UTF-8 becomes U+FFFD rather than failing.
  EXPECT_EQ(pathFromUTF8("a\xff").native(), L"a\uFFFD");
}

TEST(FsWindows, NonASCIINamesRoundTrip) {
  TempDir tmp;
  Path dir = localPath(tmp.path(), "Данные/Текстуры");
  ASSERT_TRUE(makeDirs(dir));
  Path file = dir / pathFromUTF8("камень ☃.dds");
  ASSERT_TRUE(writeFile(file, "stone"));
  auto back = readFile(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "stone");
  auto names = listDir(dir);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(pathUTF8((*names)[0].filename()), "камень ☃.dds");
}

TEST(FsWindows, StatReportsTheFilesOwnTime) {
  TempDir tmp;
  Path file = tmp.path() / L"t.bin";
  ASSERT_TRUE(writeFile(file, "12345"));
  // 2021-01-02 03:04:05.1234567 UTC in FILETIME units.
  constexpr int64_t unixNs = 1609556645123456700LL;
  int64_t ticks = unixNs / 100 + 116444736000000000LL;
  FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
  for (auto stat : {statPath, lstatPath}) {
    auto info = stat(file);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->size, 5);
    EXPECT_EQ(info->mtimeNs, unixNs);
    EXPECT_TRUE(info->regular);
    EXPECT_FALSE(info->dir);
  }
  auto dir = statPath(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->dir);
  EXPECT_FALSE(dir->regular);
  // The wall clock and file times share their epoch.
  EXPECT_GT(nowNs(), unixNs);
}

TEST(FsWindows, ErrorsReadOpPathAndSystemText) {
  TempDir tmp;
  Path missing = tmp.path() / L"нет.txt";
  struct Case {
    const char* name;
    Error err;
    std::string prefix;
  } cases[] = {
      {"open", File::open(missing, File::Mode::read).error(), "open " + pathUTF8(missing) + ": "},
      {"stat", statPath(missing).error(), "stat " + pathUTF8(missing) + ": "},
      {"lstat", lstatPath(missing).error(), "lstat " + pathUTF8(missing) + ": "},
      {"remove", removePath(missing).error(), "remove " + pathUTF8(missing) + ": "},
      {"rename", renamePath(missing, tmp.path() / L"b").error(),
       "rename " + pathUTF8(missing) + " " + pathUTF8(tmp.path() / L"b") + ": "},
      {"list", listDir(missing).error(), "open " + pathUTF8(missing) + ": "},
      {"chmod", setExecutable(missing, true).error(), "chmod " + pathUTF8(missing) + ": "},
  };
  for (const auto& c : cases) {
    const std::string& msg = c.err.message();
    ASSERT_TRUE(msg.starts_with(c.prefix)) << c.name << ": " << msg;
    std::string text = msg.substr(c.prefix.size());
    EXPECT_FALSE(text.empty()) << c.name;
    EXPECT_NE(text.back(), '\n') << c.name;
    EXPECT_NE(text.back(), '\r') << c.name;
  }
  EXPECT_EQ(win32::errorText(ERROR_FILE_NOT_FOUND), win32::errorText(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(win32::errorText(ERROR_FILE_NOT_FOUND), win32::errorText(ERROR_ACCESS_DENIED));
}

TEST(FsWindows, OpenModes) {
  TempDir tmp;
  Path p = tmp.path() / L"m.txt";
  ASSERT_TRUE(writeFile(p, "first"));
  {
    auto f = File::open(p, File::Mode::append);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(std::string_view("+more")));
  }
  EXPECT_EQ(*readFile(p), "first+more");
  ASSERT_TRUE(writeFile(p, "new"));  // truncates
  EXPECT_EQ(*readFile(p), "new");
  {
    auto f = File::open(p, File::Mode::readWrite);
    ASSERT_TRUE(f);
    std::vector<char> buf(10);
    auto n = f->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);  // truncated too
    EXPECT_TRUE(f->close());
    EXPECT_FALSE(f->close());
  }
  // An open file can still be renamed over and removed, as on POSIX systems.
  auto open = File::open(p, File::Mode::read);
  ASSERT_TRUE(open);
  Path q = tmp.path() / L"q.txt";
  ASSERT_TRUE(renamePath(p, q)) << "rename of an open file";
  ASSERT_TRUE(removePath(q)) << "remove of an open file";
}

TEST(FsWindows, FreshFilesAndFlushing) {
  TempDir tmp;
  Path p = tmp.path() / L"x.tmp";
  // Whatever stands at the name goes first: a longer file, a read-only one, an empty directory.
  ASSERT_TRUE(writeFile(p, "an older and longer leftover"));
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
  for (int round = 0; round < 2; ++round) {
    auto f = File::open(p, File::Mode::fresh);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write(std::string_view("new")));
    EXPECT_TRUE(f->sync()) << "FlushFileBuffers on the handle";
    ASSERT_TRUE(f->close());
    EXPECT_EQ(*readFile(p), "new");
    ASSERT_TRUE(removePath(p));
    ASSERT_TRUE(CreateDirectoryW(p.c_str(), nullptr));
  }
  // A directory that is not empty stays, and the exclusive creation refuses to open it.
  ASSERT_TRUE(writeFile(p / L"inside.txt", "kept"));
  EXPECT_FALSE(File::open(p, File::Mode::fresh));
  EXPECT_EQ(*readFile(p / L"inside.txt"), "kept");
  // Flushing an existing file by name, as a leftover object is.
  Path q = tmp.path() / L"q.bin";
  ASSERT_TRUE(writeFile(q, "data"));
  EXPECT_TRUE(syncFile(q));
  EXPECT_FALSE(syncFile(tmp.path() / L"missing.bin"));
}

TEST(FsWindows, PrivateFilesAreMadeOnlyWhereNothingStands) {
  TempDir tmp;
  Path p = tmp.path() / L"ключ.key";
  ASSERT_TRUE(createPrivateFile(p, "secret"));
  EXPECT_EQ(*readFile(p), "secret");
  auto again = createPrivateFile(p, "other");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("open " + pathUTF8(p) + ": ")) << again.error().message();
  EXPECT_EQ(*readFile(p), "secret") << "an existing file stays as it was";
  Path dir = tmp.path() / L"dir";
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  EXPECT_FALSE(createPrivateFile(dir, "x"));
  EXPECT_TRUE(statPath(dir)->dir);
}

TEST(FsWindows, LinksAtTemporaryNamesAreNeverFollowed) {
  TempDir tmp;
  Path victim = tmp.path() / L"victim.txt";
  ASSERT_TRUE(writeFile(victim, "outside"));
  Path link = tmp.path() / L"x.part";
  if (!CreateSymbolicLinkW(link.c_str(), victim.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
  // Wine makes such a link a host file system link, which its file functions follow as if it were the file.
  if (DWORD a = GetFileAttributesW(link.c_str()); a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "links here are not reparse points: Windows link handling cannot be shown";
  // Appending opens the link itself and refuses it.
  EXPECT_FALSE(File::open(link, File::Mode::append));
  EXPECT_EQ(*readFile(victim), "outside");
  // A fresh file replaces the link.
  auto f = File::open(link, File::Mode::fresh);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write(std::string_view("new")));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(*readFile(victim), "outside");
  EXPECT_EQ(*readFile(link), "new");
  EXPECT_FALSE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(FsWindows, RenameReplacesAndDirectoriesNest) {
  TempDir tmp;
  Path a = tmp.path() / L"a", b = tmp.path() / L"b";
  ASSERT_TRUE(writeFile(a, "A"));
  ASSERT_TRUE(writeFile(b, "B"));
  ASSERT_TRUE(renamePath(a, b));
  EXPECT_EQ(*readFile(b), "A");
  EXPECT_FALSE(statPath(a));

  Path deep = tmp.path() / L"x" / L"y" / L"z";
  ASSERT_TRUE(makeDirs(deep));
  ASSERT_TRUE(makeDirs(deep));  // existing is fine
  auto onFile = makeDirs(b / L"sub");
  ASSERT_FALSE(onFile);
  auto onFileItself = makeDirs(b);
  ASSERT_FALSE(onFileItself);
  EXPECT_TRUE(onFileItself.error().message().starts_with("mkdir " + pathUTF8(b) + ": "));
}

TEST(FsWindows, RemovalOfReadOnlyFilesAndTrees) {
  TempDir tmp;
  Path ro = tmp.path() / L"ro.txt";
  ASSERT_TRUE(writeFile(ro, "x"));
  ASSERT_TRUE(SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(removePath(ro));
  EXPECT_FALSE(statPath(ro));

  Path tree = tmp.path() / L"tree";
  ASSERT_TRUE(makeDirs(tree / L"a" / L"b"));
  ASSERT_TRUE(writeFile(tree / L"a" / L"b" / L"f", "1"));
  ASSERT_TRUE(writeFile(tree / L"a" / L"g", "2"));
  ASSERT_TRUE(SetFileAttributesW((tree / L"a" / L"g").c_str(), FILE_ATTRIBUTE_READONLY));
  auto nonEmpty = removePath(tree);
  ASSERT_FALSE(nonEmpty);
  EXPECT_TRUE(nonEmpty.error().message().starts_with("remove " + pathUTF8(tree) + ": "));
  ASSERT_TRUE(removeAll(tree));
  EXPECT_FALSE(statPath(tree));
  EXPECT_TRUE(removeAll(tree)) << "a missing path is no error";
}

TEST(FsWindows, SetExecutableClearsReadOnly) {
  TempDir tmp;
  Path p = tmp.path() / L"game.exe";
  ASSERT_TRUE(writeFile(p, "MZ"));
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(setExecutable(p, true));
  EXPECT_FALSE(GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(setExecutable(p, false));
  EXPECT_EQ(*readFile(p), "MZ");
}

// A file held open for reading with only reading shared, as an antivirus scanner holds a fresh file: from
// construction, so the hold is in place when the constructor returns, until ms have passed or release() is called.
class ScannerHold {
 public:
  ScannerHold(const Path& p, DWORD ms)
      : h_(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr)),
        release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        thread_([this, ms] {
          WaitForSingleObject(release_, ms);
          released_ = true;
          if (ok()) CloseHandle(h_);
        }) {}
  ~ScannerHold() {
    release();
    thread_.join();
    CloseHandle(release_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  void release() { SetEvent(release_); }
  // False while the file is surely still held.
  bool released() const { return released_; }

 private:
  HANDLE h_;
  HANDLE release_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// The operations that wait out a hold, each on the file d\f.dat ("old") of a fresh directory; a rename moves it to
// moved.dat next to d.
struct HeldFileOp {
  const char* name;
  std::function<Result<>(const Path& dir, const Path& file)> op;
  bool moves = false;
};
const HeldFileOp heldFileOps[] = {
    {"rename", [](const Path& dir, const Path& file) { return renamePath(file, dir.parent_path() / L"moved.dat"); },
     true},
    {"remove", [](const Path&, const Path& file) { return removePath(file); }},
    {"removeAll", [](const Path& dir, const Path&) { return removeAll(dir); }},
};

Path heldFileIn(const TempDir& tmp) {
  Path dir = tmp.path() / L"d";
  EXPECT_TRUE(makeDirs(dir));
  EXPECT_TRUE(writeFile(dir / L"f.dat", "old"));
  return dir;
}

TEST(FsWindows, RenamesAndDeletesWaitOutABriefHold) {
  for (const HeldFileOp& c : heldFileOps) {
    resetLockWaits();
    TempDir tmp;
    Path dir = heldFileIn(tmp), file = dir / L"f.dat";
    ScannerHold hold(file, 300);
    ASSERT_TRUE(hold.ok()) << c.name;
    auto st = c.op(dir, file);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_TRUE(hold.released()) << c.name;
    EXPECT_FALSE(statPath(file)) << c.name;
    if (c.moves) {
      EXPECT_EQ(*readFile(tmp.path() / L"moved.dat"), "old") << c.name;
    }
  }
}

TEST(FsWindows, AFileHeldForGoodFailsAsASingleAttemptDoes) {
  for (const HeldFileOp& c : heldFileOps) {
    TempDir tmp;
    Path dir = heldFileIn(tmp), file = dir / L"f.dat";
    ScannerHold hold(file, 60000);
    ASSERT_TRUE(hold.ok()) << c.name;
    resetLockWaits(std::chrono::milliseconds(0));
    auto once = c.op(dir, file);
    ASSERT_FALSE(once) << c.name;
    resetLockWaits();
    auto waited = c.op(dir, file);
    ASSERT_FALSE(waited) << c.name;
    // It gave up by itself, within its two seconds, while the file was still held.
    EXPECT_FALSE(hold.released()) << c.name;
    EXPECT_EQ(waited.error().message(), once.error().message()) << c.name;
    EXPECT_EQ(*readFile(file), "old") << c.name;
  }
}

TEST(FsWindows, WaitsForHeldFilesAreBoundedPerRun) {
  TempDir tmp;
  Path dir = heldFileIn(tmp), file = dir / L"f.dat";
  {
    // The allowance runs out long before the file is let go, and what is left of it is nothing.
    resetLockWaits(std::chrono::milliseconds(300));
    ScannerHold hold(file, 1000);
    ASSERT_TRUE(hold.ok());
    EXPECT_FALSE(renamePath(file, dir / L"moved.dat"));
    EXPECT_FALSE(hold.released());
  }
  {
    ScannerHold hold(file, 1000);
    ASSERT_TRUE(hold.ok());
    EXPECT_FALSE(removePath(file));
    EXPECT_FALSE(hold.released());
  }
  // The next run has its allowance again.
  resetLockWaits();
  ScannerHold hold(file, 300);
  ASSERT_TRUE(hold.ok());
  auto st = renamePath(file, dir / L"moved.dat");
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(*readFile(dir / L"moved.dat"), "old");
}

TEST(FsWindows, BestEffortRemovalDoesNotWait) {
  resetLockWaits();
  TempDir tmp;
  Path dir = heldFileIn(tmp), file = dir / L"f.dat";
  {
    ScannerHold hold(file, 1000);
    ASSERT_TRUE(hold.ok());
    EXPECT_FALSE(removeAllOnce(dir));
    EXPECT_FALSE(hold.released());
    EXPECT_EQ(*readFile(file), "old");
  }
  EXPECT_TRUE(removeAllOnce(dir));
  EXPECT_FALSE(statPath(dir));
}

TEST(FsWindows, LongPaths) {
  TempDir tmp;
  Path deep = tmp.path();
  for (int i = 0; i < 12; i++) deep /= std::wstring(30, wchar_t(L'a' + i));
  ASSERT_GT(deep.native().size(), 300u);
  ASSERT_TRUE(makeDirs(deep));
  Path file = deep / L"файл.bin";
  ASSERT_TRUE(writeFile(file, "deep"));
  auto info = statPath(file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, 4);
  EXPECT_EQ(*readFile(file), "deep");
  ASSERT_TRUE(renamePath(file, deep / L"moved.bin"));
  auto names = listDir(deep);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);
  EXPECT_TRUE(removeAll(tmp.path() / std::wstring(30, L'a')));
  EXPECT_FALSE(statPath(deep));
}

TEST(FsWindows, SystemPathsKeepShortAndRelativeOnesAsTheyAre) {
  EXPECT_EQ(win32::sysPath(Path(L"C:/a/b")), L"C:\\a\\b");
  EXPECT_EQ(win32::sysPath(Path(L"rel\\x")), L"rel\\x");
  std::wstring longName(300, L'n');
  EXPECT_EQ(win32::sysPath(Path(L"C:\\d\\\\" + longName)), L"\\\\?\\C:\\d\\" + longName);
  EXPECT_EQ(win32::sysPath(Path(L"\\\\srv\\share\\" + longName)), L"\\\\?\\UNC\\srv\\share\\" + longName);
  // "." and ".." must be resolved by the system, so such paths are left alone.
  std::wstring dotted = L"C:\\d\\..\\" + longName;
  EXPECT_EQ(win32::sysPath(Path(dotted)), dotted);
}

TEST(ProbesWindows, LockIsExclusiveUntilReleased) {
  TempDir tmp;
  Path lock = tmp.path() / L"lock";
  auto first = lockDir(lock);
  ASSERT_TRUE(first) << first.error().message();
  auto second = lockDir(lock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "обновление уже идёт в другом окне");
  EXPECT_TRUE(second.error().is(errLockBusy));
  // Nobody else can open it either while it is held.
  EXPECT_FALSE(Held(lock, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE).ok());
  (*first)();
  // The file stays behind and does not block the next run.
  EXPECT_TRUE(statPath(lock));
  auto third = lockDir(lock);
  ASSERT_TRUE(third) << third.error().message();
  (*third)();
}

TEST(ProbesWindows, LockFailsWhereItCannotBeCreated) {
  // Not another window: the message names the directory and the system's reason.
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp.path() / L"taken" / L"lock"));
  struct Case {
    const char* name;
    Path dir;
    DWORD code;
  } cases[] = {
      {"a missing directory", tmp.path() / L"no-such-dir", ERROR_PATH_NOT_FOUND},
      {"a directory where the lock file belongs", tmp.path() / L"taken", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lockDir(c.dir / L"lock");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(errLockBusy));
    // The system's text without its full stop, so that the advice follows in the same sentence.
    std::string text = win32::errorText(c.code);
    ASSERT_FALSE(text.empty());
    if (text.ends_with('.')) text.pop_back();
    EXPECT_EQ(r.error().message(), "не открыть файл блокировки в каталоге " + pathUTF8(c.dir) + ": " + text +
                                       " — каталог игры должен быть доступен для записи");
  }
}

TEST(ProbesWindows, GameRunningOnlyOnSharingViolation) {
  TempDir tmp;
  const Path& root = tmp.path();
  EXPECT_EQ(gameRunning(root), "") << "no engine directory";
  ASSERT_TRUE(makeDirs(root / L"engine"));
  EXPECT_EQ(gameRunning(root), "") << "no engine executable";
  Path exe = root / L"engine" / L"openmw.exe";
  ASSERT_TRUE(writeFile(exe, "MZ"));
  EXPECT_EQ(gameRunning(root), "") << "present, not in use";
  {
    // A running program's image: others may read it but not write it.
    Held running(exe, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(running.ok());
    EXPECT_EQ(gameRunning(root), "engine\\openmw.exe");
  }
  {
    // Read by someone who lets others write: not a running program.
    Held reader(exe, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(gameRunning(root), "");
  }
  EXPECT_EQ(gameRunning(root), "");
  ASSERT_TRUE(SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(gameRunning(root), "") << "read-only is not running";
  SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(SelfPathWindows, ExecutableAndAbsolutePaths) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute()) << pathUTF8(*exe);
  EXPECT_EQ(exe->filename().native(), L"tarv_tests.exe");
  EXPECT_FALSE(exe->native().starts_with(L"\\\\?\\"));
  auto info = statPath(*exe);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);

  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  auto abs = absolutePath(Path(L"sub\\..\\game"));
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->native(), (Path(cwd) / L"game").native());
  auto already = absolutePath(Path(L"D:\\Games\\Tarv"));
  ASSERT_TRUE(already);
  EXPECT_EQ(already->native(), L"D:\\Games\\Tarv");
}

// The default game root is the parent of the executable's directory, also at the top of a drive or share.
TEST(SelfPathWindows, ParentDirStopsAtTheTopOfADriveOrShare) {
  struct Case {
    std::wstring exe, root;
  } cases[] = {
      {L"C:\\Games\\Tarv\\updater\\tarv-update.exe", L"C:\\Games\\Tarv"},
      {L"C:\\Games\\tarv-update.exe", L"C:\\"},
      {L"C:\\tarv-update.exe", L"C:\\"},
      {L"\\\\server\\share\\games\\updater\\tarv-update.exe", L"\\\\server\\share\\games"},
      {L"\\\\server\\share\\updater\\tarv-update.exe", L"\\\\server\\share\\"},
      {L"\\\\server\\share\\tarv-update.exe", L"\\\\server\\share\\"},
      {L"\\\\server\\share\\", L"\\\\server\\share\\"},
      {L"\\\\server\\share", L"\\\\server\\share\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(parentDir(parentDir(Path(c.exe))).native(), c.root) << pathUTF8(c.exe);
  // What std::filesystem alone gives: right for drives, one level too far at a share's top.
  EXPECT_EQ(Path(L"C:\\tarv-update.exe").parent_path().parent_path().native(), L"C:\\");
  EXPECT_EQ(Path(L"\\\\server\\share\\tarv-update.exe").parent_path().parent_path().native(), L"\\\\server");
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Where the run's own terminal must prove a skipped console test (see cmake/wine_tests.cmake).
void skipUnlessRequired(const char* why) {
  if (std::getenv("TARV_REQUIRE_CONSOLE")) FAIL() << why;
  GTEST_SKIP() << why;
}

// Run from a terminal, the console is someone else's (a shell's on Windows, a terminal's window that Wine keeps
// hidden): its input is the console, and the run does not hold it open.
TEST(ConsoleWindows, ATerminalsConsoleIsNotHeld) {
  consoleFacts f = probeConsole();
  if (f.processes == 0) return skipUnlessRequired("no console attached to this process");
  EXPECT_TRUE(f.inputIsConsole);
  EXPECT_FALSE(waitsBeforeClosing(f, false));
}

// Standard output redirected to a pipe receives the UTF-8 bytes unchanged, carriage returns included.
TEST(ConsoleWindows, PipesGetUTF8Bytes) {
  HANDLE readEnd, writeEnd;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 1 << 16));
  HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, writeEnd);
  std::string text = "Проверка 42%\r\nготово ✓\n";
  writeStderr(text);
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(writeEnd);
  std::string got(256, '\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(readEnd, got.data(), DWORD(got.size()), &n, nullptr));
  CloseHandle(readEnd);
  got.resize(n);
  EXPECT_EQ(got, text);
}

// A console receives the text as UTF-16, so it reads back as the same characters whatever the code page.
TEST(ConsoleWindows, ConsoleGetsTheCharacters) {
  HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return skipUnlessRequired("no console attached to this process");
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, screen);
  SetConsoleOutputCP(437);  // a code page without Cyrillic
  writeStdout("xx\rЁж");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  wchar_t cells[4] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, cells, 3, COORD{0, 0}, &n));
  CloseHandle(screen);
  // The carriage return went back to the start of the line: "Ёж" overwrote "xx".
  EXPECT_EQ(std::wstring(cells, n), L"\u0401\u0436 ");
}

TEST(InterruptWindows, CtrlCAndCtrlBreakCancelAndAreAbsorbedWhileGuarded) {
  // Control events reach every process of a console: only a console of our own is safe to signal.
  DWORD others[4];
  if (GetConsoleProcessList(others, 4) > 1) return skipUnlessRequired("this process shares its console");
  HANDLE std[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  FreeConsole();
  if (!AllocConsole()) return skipUnlessRequired("no console can be created");
  std::string unsent;
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    Context ctx;
    InterruptGuard guard(ctx);
    if (!GenerateConsoleCtrlEvent(event, 0)) {
      unsent += event == CTRL_C_EVENT ? " Ctrl+C" : " Ctrl+Break";
      continue;
    }
    // The handler runs on a thread of its own.
    for (int i = 0; i < 500 && !ctx.cancelled(); i++) Sleep(10);
    EXPECT_TRUE(ctx.cancelled()) << event;
  }
  FreeConsole();
  SetStdHandle(STD_INPUT_HANDLE, std[0]);
  SetStdHandle(STD_OUTPUT_HANDLE, std[1]);
  SetStdHandle(STD_ERROR_HANDLE, std[2]);
  // Wine sends Ctrl+C but not Ctrl+Break to a process group.
  if (unsent == " Ctrl+Break" && underWine()) GTEST_SKIP() << "Wine could not send Ctrl+Break";
  if (!unsent.empty()) return skipUnlessRequired(("the system could not send" + unsent).c_str());
  // Still running: both events were absorbed.
}

}  // namespace
}  // namespace tarv
