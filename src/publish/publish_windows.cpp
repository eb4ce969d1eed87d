// Windows side of tarv-publish: the private key file (a new file in the owner's profile keeps the
// profile's permissions) and executables (Windows has no execute bit, so no file is marked).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "publish/publish.h"

namespace tarv::publish {

Status createPrivateFile(const Path& p, std::string_view data) {
  const std::string name = pathUTF8(p);
  int fd = ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(errorf("open %s: %s", name, std::string(std::strerror(errno))));
  bool ok = ::_write(fd, data.data(), unsigned(data.size())) == int(data.size());
  const int err = errno;
  ok = ::_close(fd) == 0 && ok;
  if (!ok) {
    ::_wunlink(p.c_str());
    return fail(errorf("write %s: %s", name, std::string(std::strerror(err))));
  }
  return {};
}

bool isExecutableFile(const Path&) { return false; }

}  // namespace tarv::publish
