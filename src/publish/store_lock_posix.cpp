// The store lock on POSIX systems: flock on the lock file, which the kernel releases with the last descriptor.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "publish/store_lock.h"

namespace tarv::publish {

Result<StoreLock> StoreLock::take(const Path& store) {
  const Path file = store / std::string(kStoreLockName);
  // Never through a link: the lock must be this store's own file.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(errorf("open %s: %s", pathUTF8(file), std::strerror(errno)));
  // The lock belongs to this open file description: another process, or another open in this one, is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(busyError(file));
    return fail(errorf("lock %s: %s", pathUTF8(file), std::strerror(err)));
  }
  return StoreLock(fd);
}

StoreLock::~StoreLock() {
  if (handle_ >= 0) ::close(int(handle_));
}

}  // namespace tarv::publish
