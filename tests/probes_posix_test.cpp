// The POSIX seams: instance lock, running-game probe, interrupt guard, own path and console output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/probes.h"
#include "platform/self_path.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tarv {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

const std::string kBusy = "обновление уже идёт в другом окне";

TEST(LockDir, SecondLockFailsUntilReleased) {
  TempDir dir;
  Path lock = dir.path() / "lock";
  auto first = lockDir(lock);
  ASSERT_TRUE(first) << first.error().message();
  // Another open of the same file is refused, in this process as in any other.
  auto second = lockDir(lock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kBusy);
  EXPECT_TRUE(second.error().is(errLockBusy));
  (*first)();
  auto third = lockDir(lock);
  ASSERT_TRUE(third) << third.error().message();
  (*third)();
  // The file stays on disk after the release.
  EXPECT_TRUE(dir.exists("lock"));
}

TEST(LockDir, LeftoverLockFileDoesNotBlock) {
  TempDir dir;
  Path lock = dir.write("lock", "");
  auto held = lockDir(lock);
  ASSERT_TRUE(held) << held.error().message();
  (*held)();
}

TEST(LockDir, ReleaseTwiceClosesOnlyTheLock) {
  TempDir dir;
  auto held = lockDir(dir.path() / "lock");
  ASSERT_TRUE(held);
  (*held)();
  // A descriptor opened after the release may reuse the number; a second release must not close it.
  int fd = ::open(dir.write("other", "x").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  (*held)();
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 1);
  ::close(fd);
}

// Only another updater holding the lock is "another window"; a lock file that cannot be opened at all says why.
std::string unusable(const Path& dir, const char* systemText) {
  return "не открыть файл блокировки в каталоге " + pathUTF8(dir) + ": " + systemText +
         " — каталог игры должен быть доступен для записи";
}

TEST(LockDir, UnusableLockFileNamesTheDirectoryAndTheReason) {
  TempDir dir;
  auto missing = lockDir(dir.path() / "no-such-dir" / "lock");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(errLockBusy));
  EXPECT_EQ(missing.error().message(), unusable(dir.path() / "no-such-dir", "No such file or directory"));

  // A directory where the lock file belongs stops root as well as anyone.
  std::filesystem::create_directories(dir.path() / "taken" / "lock");
  auto taken = lockDir(dir.path() / "taken" / "lock");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), unusable(dir.path() / "taken", "Is a directory"));

  std::filesystem::create_directories(dir.path() / "ro");
  std::filesystem::permissions(dir.path() / "ro", std::filesystem::perms(0555));
  Path lock = dir.path() / "ro" / "lock";
  const std::string denied = unusable(dir.path() / "ro", "Permission denied");
  if (::geteuid() != 0) {
    auto readOnly = lockDir(lock);
    ASSERT_FALSE(readOnly);
    EXPECT_EQ(readOnly.error().message(), denied);
    return;
  }
  // Root writes into read-only directories: try it as an unprivileged user in a child process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto readOnly = lockDir(lock);
    ::_exit(readOnly ? 1 : readOnly.error().message() == denied ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop root privileges to test a read-only directory";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the lock was taken, 2: another message";
  EXPECT_FALSE(dir.exists("ro/lock"));
}

// Runs a copy of a program as root/engine/openmw.exe until the object goes away.
class RunningEngine {
 public:
  explicit RunningEngine(const Path& root) {
    Path exe = root / "engine" / "openmw.exe";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms(0755));
    std::string path = exe.string();
    char* argv[] = {path.data(), const_cast<char*>("60"), nullptr};
    // posix_spawn returns once the program has been executed, so it is in use from here on.
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~RunningEngine() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(GameRunning, ReportsOnlyAnEngineInUse) {
  TempDir dir;
  Path root = dir.path();
  EXPECT_EQ(gameRunning(root), "") << "no engine directory";
  dir.write("engine/openmw.exe", "MZ");
  EXPECT_EQ(gameRunning(root), "") << "engine present, not running";
  std::filesystem::permissions(root / "engine" / "openmw.exe", std::filesystem::perms(0444));
  EXPECT_EQ(gameRunning(root), "") << "read-only engine";
  // The probe writes nothing.
  EXPECT_EQ(dir.read("engine/openmw.exe"), "MZ");
  std::filesystem::remove(root / "engine" / "openmw.exe");
  {
    RunningEngine running(root);
    EXPECT_EQ(gameRunning(root), "engine\\openmw.exe");
  }
  EXPECT_EQ(gameRunning(root), "") << "after the engine ended";
}

bool waitUntil(const Context& ctx) {
  for (int i = 0; i < 1000 && !ctx.cancelled(); i++) std::this_thread::sleep_for(10ms);
  return ctx.cancelled();
}

TEST(InterruptGuard, SigintCancelsAndIsAbsorbed) {
  Context ctx;
  {
    InterruptGuard guard(ctx);
    EXPECT_FALSE(ctx.cancelled());
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(waitUntil(ctx));
    // Further interrupts are absorbed as well; the process lives on.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
  }
  struct sigaction sa = {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);

  // A later guard works again for its own context.
  Context next;
  {
    InterruptGuard guard(next);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(waitUntil(next));
  }
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(SelfPath, ExecutableAndAbsolute) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe"));

  TempDir dir;
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "link");
  auto abs = absolutePath("a/../b");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(abs);
  // Made absolute against the current directory as given, without resolving anything.
  EXPECT_EQ(abs->filename(), "b");
  EXPECT_TRUE(abs->is_absolute());
  EXPECT_EQ(absolutePath("/x/y").value_or(""), Path("/x/y"));
}

TEST(Console, WritesAllBytesUnchanged) {
  // More than a pipe holds, with bytes that are not UTF-8, read on another thread.
  std::string text;
  for (int i = 0; i < 200000; i++) text += char(i % 251);
  text += "ж\xff\n";
  for (bool toStderr : {false, true}) {
    SCOPED_TRACE(toStderr ? "stderr" : "stdout");
    int target = toStderr ? STDERR_FILENO : STDOUT_FILENO;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int saved = ::dup(target);
    std::string got;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    });
    ::dup2(fds[1], target);
    ::close(fds[1]);
    if (toStderr)
      writeStderr(text);
    else
      writeStdout(text);
    ::dup2(saved, target);
    ::close(saved);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(got == text) << got.size() << " of " << text.size();
  }
}

}  // namespace
}  // namespace tarv
