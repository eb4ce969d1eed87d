// The instance lock and the running-game probe on POSIX systems: flock on the lock file, ETXTBSY on the engine.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/probes.h"

namespace tarv {

Result<std::function<void()>> lockDir(const Path& lockFile) {
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(lockFileError(lockFile, std::strerror(errno)));
  // flock belongs to this open file description, so a second open and lock in the same process fails too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(errLockBusy);
    return fail(lockFileError(lockFile, std::strerror(err)));
  }
  auto held = std::make_shared<std::atomic<int>>(fd);
  return std::function<void()>([held] {
    if (int f = held->exchange(-1); f >= 0) ::close(f);
  });
}

std::string gameRunning(const Path& root) {
  Path exe = root / "engine" / "openmw.exe";
  // Writing to a program that is being executed fails with ETXTBSY; O_NONBLOCK keeps a FIFO from blocking the probe.
  int fd = ::open(exe.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return errno == ETXTBSY ? "engine\\openmw.exe" : "";
}

}  // namespace tarv
