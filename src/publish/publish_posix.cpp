// POSIX side of tarv-publish: the private key file and the execute bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "publish/publish.h"

namespace tarv::publish {

Status createPrivateFile(const Path& p, std::string_view data) {
  const std::string name = pathUTF8(p);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errorf("open %s: %s", name, std::string(std::strerror(errno))));
  // The mode asked for may have been narrowed by the umask, never widened; make it exact.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  const int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
  }
  if (!ok) {
    ::unlink(p.c_str());
    return fail(errorf("write %s: %s", name, std::string(std::strerror(err))));
  }
  return {};
}

bool isExecutableFile(const Path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

}  // namespace tarv::publish
