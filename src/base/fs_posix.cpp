// File operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fs.h"
#include "base/fs_fault.h"

namespace tarv {

namespace {

Error osError(std::string_view op, const Path& p, int err = errno) {
  return Error(format("%s %s: %s", op, pathUTF8(p), std::strerror(err)));
}

// A failure to write, flush or close: the file operation's error that is also errWriteFailed.
Error writeError(std::string_view op, const Path& p, int err = errno) {
  return Error::ofKind(errWriteFailed, osError(op, p, err).message());
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.size = st.st_size;
  fi.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  fi.regular = S_ISREG(st.st_mode);
  fi.dir = S_ISDIR(st.st_mode);
  fi.exec = (st.st_mode & 0111) != 0;
  return fi;
}

Result<FileInfo> infoOf(const char* op, const Path& p, bool follow) {
  struct stat st;
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return fail(osError(op, p));
  return infoOf(st);
}

}  // namespace

Path pathFromUTF8(std::string_view s) { return Path(s); }
std::string pathUTF8(const Path& p) { return p.native(); }

Path localPath(const Path& root, std::string_view manifestPath) { return root / Path(manifestPath); }

// "/" is its own parent, and there are no network shares to stop at.
Path parentDir(const Path& p) { return p.parent_path(); }

Result<FileInfo> statPath(const Path& p) { return infoOf("stat", p, true); }
Result<FileInfo> lstatPath(const Path& p) { return infoOf("lstat", p, false); }

TreeStat::TreeStat(Path root) : root_(std::move(root)) {}

TreeStat::~TreeStat() {
  if (dirHandle_ >= 0) ::close(int(dirHandle_));
}

Result<FileInfo> TreeStat::stat(std::string_view manifestPath) {
  const size_t slash = manifestPath.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : manifestPath.substr(0, slash);
  if (!tried_ || dir != dir_) {
    if (dirHandle_ >= 0) ::close(int(dirHandle_));
    dir_.assign(dir);
    tried_ = true;
    // Opened for lookups only: like a stat through it, this needs no right to list the directory.
    dirHandle_ = ::open((dir.empty() ? root_ : localPath(root_, dir)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // Without the directory, the stat of the whole path says what is wrong.
  if (dirHandle_ < 0) return statPath(localPath(root_, manifestPath));
  name_.assign(manifestPath.substr(slash + 1));
  struct stat st;
  if (::fstatat(int(dirHandle_), name_.c_str(), &st, 0) != 0)
    return fail(osError("stat", localPath(root_, manifestPath)));
  return infoOf(st);
}

Result<> makeDirs(const Path& p) {
  if (p.empty()) return {};
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", p, ENOTDIR));
  }
  if (p.has_parent_path() && p.parent_path() != p)
    if (auto r = makeDirs(p.parent_path()); !r) return r;
  if (int err = injectedFault(FsChange::mkdir, p)) return fail(osError("mkdir", p, err));
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return fail(osError("mkdir", p));
  return {};
}

const Error errCrossDevice = Error::sentinel(std::strerror(EXDEV));

Result<> renamePath(const Path& from, const Path& to) {
  int err = injectedFault(FsChange::rename, from);
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err == EXDEV) return fail(errorf("rename %s %s: %w", pathUTF8(from), pathUTF8(to), errCrossDevice));
  if (err != 0) return fail(Error(format("rename %s %s: %s", pathUTF8(from), pathUTF8(to), std::strerror(err))));
  return {};
}

Result<> removePath(const Path& p) {
  if (int err = injectedFault(FsChange::remove, p)) return fail(osError("remove", p, err));
  if (::unlink(p.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  // Report the more telling of the two failures, as unlink of a directory says only EISDIR.
  if (errno != ENOTDIR) err = errno;
  return fail(osError("remove", p, err));
}

Result<> removeAll(const Path& p) {
  if (int err = injectedFault(FsChange::remove, p)) return fail(osError("removeall", p, err));
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return fail(Error(format("removeall %s: %s", pathUTF8(p), ec.message())));
  return {};
}

// Nothing here holds a file against renames and deletes, so every operation is a single attempt already.
Result<> removeAllOnce(const Path& p) { return removeAll(p); }
void resetLockWaits(std::chrono::milliseconds) {}

Result<> setExecutable(const Path& p, bool exec) {
  if (::chmod(p.c_str(), exec ? 0755 : 0644) != 0) return fail(osError("chmod", p));
  return {};
}

Result<std::optional<unsigned>> permissionBits(const Path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(osError("stat", p));
  return std::optional<unsigned>(st.st_mode & 0777);
}

Result<> setModTime(const Path& p, int64_t mtimeNs) {
  const timespec times[2] = {{0, UTIME_OMIT}, {time_t(mtimeNs / 1'000'000'000), long(mtimeNs % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return fail(osError("utimes", p));
  return {};
}

Result<std::vector<Path>> listNames(const Path& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return fail(osError("open", p));
  std::vector<Path> out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

Result<std::vector<Path>> listDir(const Path& p) {
  auto names = listNames(p);
  if (names)
    for (Path& n : *names) n = p / n;
  return names;
}

Result<DiskSpace> diskSpace(const Path& p) {
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return fail(osError("statfs", p));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(osError("stat", p));
  // f_bavail leaves out the blocks reserved for root.
  return DiskSpace{int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize), uint64_t(st.st_dev)};
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<File> File::open(const Path& p, Mode mode, unsigned perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::read:
      flags |= O_RDONLY;
      break;
    case Mode::write:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::append:
      // O_NONBLOCK: a pipe planted at the name fails at once instead of waiting for a reader.
      flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK;
      break;
    case Mode::readWrite:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case Mode::fresh:
      // O_EXCL fails on any name that exists, a dangling link included, so nothing planted there is written through.
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Mode::exclusive:
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
  }
  int fd = ::open(p.c_str(), flags, perm);
  // Usually nothing stands at a fresh file's name: it is removed, and the file created again, only when the
  // first try finds something there.
  if (fd < 0 && errno == EEXIST && mode == Mode::fresh) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) (void)::rmdir(p.c_str());
    fd = ::open(p.c_str(), flags, perm);
  }
  if (fd < 0) return fail(osError("open", p));
  // The umask may have narrowed the mode asked for, never widened it; make it exact.
  if (mode == Mode::exclusive && ::fchmod(fd, perm) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return fail(osError("open", p, err));
  }
  if (mode == Mode::append) {
    // Appending continues a file of our own; a device or a pipe at the name is not one.
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
      ::close(fd);
      return fail(osError("open", p, err));
    }
  }
  File f;
  f.handle_ = fd;
  f.path_ = p;
  return f;
}

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (isOpen()) ::close(int(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (isOpen()) ::close(int(handle_));
}

bool File::isOpen() const { return handle_ >= 0; }

Result<size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(int(handle_), buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return fail(osError("read", path_));
  }
}

Result<size_t> File::readAt(uint64_t offset, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::pread(int(handle_), buf.data(), buf.size(), off_t(offset));
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return fail(osError("read", path_));
  }
}

Result<> File::write(std::span<const char> data) {
  if (int err = injectedFault(FsChange::write, path_)) return fail(writeError("write", path_, err));
  while (!data.empty()) {
    ssize_t n = ::write(int(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(writeError("write", path_));
    }
    data = data.subspan(size_t(n));
  }
  return {};
}

Result<> File::writeAt(uint64_t offset, std::span<const char> data) {
  if (int err = injectedFault(FsChange::write, path_)) return fail(writeError("write", path_, err));
  while (!data.empty()) {
    ssize_t n = ::pwrite(int(handle_), data.data(), data.size(), off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(writeError("write", path_));
    }
    data = data.subspan(size_t(n));
    offset += uint64_t(n);
  }
  return {};
}

void File::startFlush() {
#ifdef __linux__
  (void)::sync_file_range(int(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Result<> File::sync() {
  if (int err = injectedFault(FsChange::sync, path_)) return fail(writeError("sync", path_, err));
  if (::fdatasync(int(handle_)) != 0) return fail(writeError("sync", path_));
  return {};
}

Result<> syncFile(const Path& p) {
  if (int err = injectedFault(FsChange::sync, p)) return fail(writeError("sync", p, err));
  auto f = File::open(p, File::Mode::read);
  if (!f) return fail(f.error());
  if (auto st = f->sync(); !st) return st;
  return f->close();
}

Result<bool> syncFileSystem(const Path& dir) {
  if (int err = injectedFault(FsChange::sync, dir)) return fail(writeError("sync", dir, err));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(writeError("sync", dir));
  // Since Linux 5.8 syncfs also reports a write-back error of any file there since the descriptor was opened.
  const bool ok = ::syncfs(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return fail(writeError("sync", dir, err));
  return true;
}

Result<> File::close() {
  if (!isOpen()) return fail(writeError("close", path_, EBADF));
  int fd = int(handle_);
  handle_ = -1;
  if (::close(fd) != 0) return fail(writeError("close", path_));
  return {};
}

}  // namespace tarv
