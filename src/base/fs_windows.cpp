// File operations on Windows: UTF-16 paths built from UTF-8, errors with the system's own text.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>

#include "base/fs.h"
#include "base/fs_fault.h"
#include "base/win32.h"

namespace tarv {

using win32::fileError;
using win32::sysPath;

namespace {

// A failure to write, flush or close: the file operation's error that is also errWriteFailed.
Error writeError(std::string_view op, const Path& p, DWORD code) {
  return Error::ofKind(errWriteFailed, fileError(op, p, code).message());
}

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t unixEpochTicks = 116444736000000000LL;

int64_t unixNs(const FILETIME& ft) {
  int64_t ticks = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - unixEpochTicks) * 100;
}

// A symbolic link or junction: a reparse point that stands for another name. Other reparse points
// (deduplicated or cloud files) are ordinary files to their readers.
bool isLink(const Path& p, DWORD attrs) {
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(sysPath(p).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return IsReparseTagNameSurrogate(fd.dwReserved0);
}

FileInfo infoOf(DWORD attrs, const FILETIME& mtime, DWORD sizeHigh, DWORD sizeLow) {
  FileInfo fi;
  fi.dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  fi.regular = !fi.dir && !(attrs & FILE_ATTRIBUTE_DEVICE);
  fi.size = fi.dir ? 0 : int64_t((uint64_t(sizeHigh) << 32) | sizeLow);
  fi.mtimeNs = unixNs(mtime);
  return fi;
}

Result<FileInfo> infoOf(const char* op, const Path& p, bool follow) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(sysPath(p).c_str(), GetFileExInfoStandard, &a))
    return fail(fileError(op, p, GetLastError()));
  if (!isLink(p, a.dwFileAttributes))
    return infoOf(a.dwFileAttributes, a.ftLastWriteTime, a.nFileSizeHigh, a.nFileSizeLow);
  if (!follow) {
    // The link itself: neither a regular file nor a directory to walk into.
    FileInfo fi = infoOf(a.dwFileAttributes, a.ftLastWriteTime, 0, 0);
    fi.regular = fi.dir = false;
    return fi;
  }
  // Opening without data access follows the link and is not refused by other opens' sharing modes.
  HANDLE h =
      CreateFileW(sysPath(p).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError(op, p, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bh;
  BOOL ok = GetFileInformationByHandle(h, &bh);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(fileError(op, p, err));
  return infoOf(bh.dwFileAttributes, bh.ftLastWriteTime, bh.nFileSizeHigh, bh.nFileSizeLow);
}

// Clears the read-only attribute so that the file can be deleted as on systems where the
// directory's permissions alone decide.
bool clearReadOnly(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) || !(a & FILE_ATTRIBUTE_READONLY)) return false;
  return SetFileAttributesW(p.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

// Deletes a file, an empty directory or a link (never what a link points to); 0 or the error code.
DWORD removeOne(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError();
  if (a & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(p.c_str()) ? 0 : GetLastError();
  if (DeleteFileW(p.c_str())) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED && clearReadOnly(p) && DeleteFileW(p.c_str())) return 0;
  return err;
}

// Antivirus scanners and search indexers open a freshly written file for a moment without delete sharing; a rename
// or delete of it fails meanwhile with one of these codes. A program that keeps the file open fails the same way,
// which is why the waiting is bounded per file and per run.
bool heldByAnother(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

constexpr int64_t runWaitMs = 10000, fileWaitMs = 2000;

// The run's pauses left, in milliseconds. A process makes one update run at a time, so a single counter serves a
// run and all its threads (download workers file objects by rename), and no caller has to carry it.
std::atomic<int64_t> runWaitLeftMs{runWaitMs};

// Takes up to want milliseconds from the run's allowance; returns what it got.
int64_t takeRunWait(int64_t want) {
  int64_t left = runWaitLeftMs.load();
  for (;;) {
    int64_t got = std::min(want, left);
    if (got <= 0) return 0;
    if (runWaitLeftMs.compare_exchange_weak(left, left - got)) return got;
  }
}

// Calls op (0 or an error code) again while its file is held by another program, after pauses that grow from
// 10 ms to 200 ms, until it succeeds or this file's two seconds or the run's allowance are spent. Returns op's
// last result.
template <class Op>
DWORD waitingOutHolds(Op&& op) {
  constexpr int64_t pausesMs[] = {10, 20, 50, 100, 200};
  int64_t waited = 0;
  for (size_t i = 0;; ++i) {
    DWORD err = op();
    if (!heldByAnother(err)) return err;
    int64_t pause = takeRunWait(std::min(pausesMs[std::min(i, std::size(pausesMs) - 1)], fileWaitMs - waited));
    if (pause == 0) return err;
    Sleep(DWORD(pause));
    waited += pause;
  }
}

// Calls f with each name in directory p except "." and ".."; returns 0 or the error code.
template <class F>
DWORD eachName(const Path& p, F&& f) {
  WIN32_FIND_DATAW fd;
  std::wstring pattern = sysPath(p);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A drive's root has no "." entry, so an empty one finds nothing at all.
    return err == ERROR_FILE_NOT_FOUND ? 0 : err;
  }
  DWORD err = 0;
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((err = f(fd)) != 0) break;
  } while (FindNextFileW(h, &fd));
  if (err == 0 && GetLastError() != ERROR_NO_MORE_FILES) err = GetLastError();
  FindClose(h);
  return err;
}

// Removes p and, if it is a real directory, everything in it; links are removed, never followed. With wait, each
// removal waits out a brief hold.
Result<> removeTree(const Path& p, bool wait) {
  DWORD a = GetFileAttributesW(sysPath(p).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return fail(fileError("remove", p, err));
  }
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    Result<> inner;
    DWORD err = eachName(p, [&](const WIN32_FIND_DATAW& fd) -> DWORD {
      inner = removeTree(p / std::wstring(fd.cFileName), wait);
      return inner ? 0 : ERROR_CANCELLED;
    });
    if (!inner) return inner;
    if (err) return fail(fileError("open", p, err));
  }
  const std::wstring sp = sysPath(p);
  DWORD err = wait ? waitingOutHolds([&] { return removeOne(sp); }) : removeOne(sp);
  if (err && err != ERROR_FILE_NOT_FOUND) return fail(fileError("remove", p, err));
  return {};
}

}  // namespace

Path pathFromUTF8(std::string_view s) { return Path(win32::widen(s)); }
std::string pathUTF8(const Path& p) { return win32::narrow(p.native()); }

Path localPath(const Path& root, std::string_view manifestPath) {
  std::wstring rel = win32::widen(manifestPath);
  std::replace(rel.begin(), rel.end(), L'/', L'\\');
  return root / Path(std::move(rel));
}

Result<FileInfo> statPath(const Path& p) { return infoOf("stat", p, true); }
Result<FileInfo> lstatPath(const Path& p) { return infoOf("lstat", p, false); }

// Windows looks every file up by its whole path: each stat stands alone.
TreeStat::TreeStat(Path root) : root_(std::move(root)) {}
TreeStat::~TreeStat() = default;
Result<FileInfo> TreeStat::stat(std::string_view manifestPath) { return statPath(localPath(root_, manifestPath)); }

Result<> makeDirs(const Path& p) {
  if (p.empty()) return {};
  DWORD a = GetFileAttributesW(sysPath(p).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(fileError("mkdir", p, ERROR_ALREADY_EXISTS));
  }
  Path parent = p.parent_path();
  if (!parent.empty() && parent != p)
    if (auto r = makeDirs(parent); !r) return r;
  if (DWORD err = DWORD(injectedFault(FsChange::mkdir, p))) return fail(fileError("mkdir", p, err));
  if (!CreateDirectoryW(sysPath(p).c_str(), nullptr)) {
    DWORD err = GetLastError();
    // Another thread or process may have created it meanwhile.
    if (err == ERROR_ALREADY_EXISTS && (GetFileAttributesW(sysPath(p).c_str()) & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fail(fileError("mkdir", p, err));
  }
  return {};
}

const Error errCrossDevice = Error::sentinel(win32::errorText(ERROR_NOT_SAME_DEVICE));

Result<> renamePath(const Path& from, const Path& to) {
  const std::wstring sf = sysPath(from), st = sysPath(to);
  DWORD err = DWORD(injectedFault(FsChange::rename, from));
  if (err == 0)
    err = waitingOutHolds(
        [&]() -> DWORD { return MoveFileExW(sf.c_str(), st.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError(); });
  if (err) {
    if (err == ERROR_NOT_SAME_DEVICE)
      return fail(errorf("rename %s %s: %w", pathUTF8(from), pathUTF8(to), errCrossDevice));
    return fail(Error(format("rename %s %s: %s", pathUTF8(from), pathUTF8(to), win32::errorText(err))));
  }
  return {};
}

Result<> removePath(const Path& p) {
  if (DWORD err = DWORD(injectedFault(FsChange::remove, p))) return fail(fileError("remove", p, err));
  const std::wstring sp = sysPath(p);
  if (DWORD err = waitingOutHolds([&] { return removeOne(sp); })) return fail(fileError("remove", p, err));
  return {};
}

Result<> removeAll(const Path& p) {
  if (DWORD err = DWORD(injectedFault(FsChange::remove, p))) return fail(fileError("remove", p, err));
  return removeTree(p, true);
}
Result<> removeAllOnce(const Path& p) {
  if (DWORD err = DWORD(injectedFault(FsChange::remove, p))) return fail(fileError("remove", p, err));
  return removeTree(p, false);
}

void resetLockWaits(std::chrono::milliseconds allowance) { runWaitLeftMs.store(allowance.count()); }

// Windows has no execute permission: what runs is decided by the file name. Both modes grant the owner
// write access, whose only counterpart here is the read-only attribute, so that is cleared.
Result<> setExecutable(const Path& p, bool /*exec*/) {
  std::wstring sp = sysPath(p);
  DWORD a = GetFileAttributesW(sp.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail(fileError("chmod", p, GetLastError()));
  if ((a & FILE_ATTRIBUTE_READONLY) && !SetFileAttributesW(sp.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY)))
    return fail(fileError("chmod", p, GetLastError()));
  return {};
}

Result<std::optional<unsigned>> permissionBits(const Path&) { return std::optional<unsigned>(); }

Result<> setModTime(const Path& p, int64_t mtimeNs) {
  HANDLE h =
      CreateFileW(sysPath(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("utimes", p, GetLastError()));
  const uint64_t ticks = uint64_t(mtimeNs / 100 + unixEpochTicks);
  const FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
  BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(fileError("utimes", p, err));
  return {};
}

Result<std::vector<Path>> listNames(const Path& p) {
  std::vector<Path> out;
  DWORD err = eachName(p, [&](const WIN32_FIND_DATAW& fd) -> DWORD {
    out.emplace_back(std::wstring(fd.cFileName));
    return 0;
  });
  if (err) return fail(fileError("open", p, err));
  return out;
}

Result<std::vector<Path>> listDir(const Path& p) {
  auto names = listNames(p);
  if (names)
    for (Path& n : *names) n = p / n;
  return names;
}

Result<DiskSpace> diskSpace(const Path& dir) {
  const std::wstring sp = sysPath(dir);
  // A share's root must end in a separator; any other directory may.
  std::wstring asDir = sp;
  if (!asDir.empty() && asDir.back() != L'\\') asDir += L'\\';
  ULARGE_INTEGER avail{}, total{}, totalFree{};
  // What is left to the caller: a quota and the volume's reserve are taken off.
  if (!GetDiskFreeSpaceExW(asDir.c_str(), &avail, &total, &totalFree))
    return fail(fileError("statfs", dir, GetLastError()));
  // The serial number of the volume that a handle reaches, through links and mounted folders as writes go.
  HANDLE h = CreateFileW(sp.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("stat", dir, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bh;
  BOOL ok = GetFileInformationByHandle(h, &bh);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(fileError("stat", dir, err));
  const uint64_t free = std::min<uint64_t>(avail.QuadPart, uint64_t(INT64_MAX));
  return DiskSpace{int64_t(free), uint64_t(bh.dwVolumeSerialNumber)};
}

int64_t nowNs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return unixNs(ft);
}

// Files are shared for reading, writing and deletion, so that, as on POSIX systems, an open file
// can still be renamed or removed by others. Windows has no permission bits: perm is not used.
Result<File> File::open(const Path& p, Mode mode, unsigned /*perm*/) {
  DWORD access = 0, disposition = 0, flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case Mode::read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::write:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::append:
      // A link at the name is refused by its attributes, and, should one be planted meanwhile, opened as itself
      // and refused below, never followed.
      if (DWORD a = GetFileAttributesW(sysPath(p).c_str());
          a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return fail(fileError("open", p, ERROR_INVALID_FUNCTION));
      access = GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case Mode::readWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::fresh:
      access = GENERIC_READ | GENERIC_WRITE;
      // CREATE_NEW fails on any name that exists, a link included, so nothing planted there is written through.
      disposition = CREATE_NEW;
      break;
    case Mode::exclusive:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
  }
  auto create = [&] {
    return CreateFileW(sysPath(p).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, flags, nullptr);
  };
  HANDLE h = create();
  // Usually nothing stands at a fresh file's name: it is removed, and the file created again, only when the first
  // try finds something there (a directory there says access denied). Whatever cannot be removed fails again.
  if (h == INVALID_HANDLE_VALUE && mode == Mode::fresh) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
      (void)removeOne(sysPath(p));
      h = create();
    }
  }
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open", p, GetLastError()));
  if (mode == Mode::append) {
    // Appending continues a regular file of our own; a link, a directory or a device at the name is not one.
    BY_HANDLE_FILE_INFORMATION bh;
    bool regular = GetFileInformationByHandle(h, &bh) &&
                   !(bh.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                   GetFileType(h) == FILE_TYPE_DISK;
    if (!regular) {
      CloseHandle(h);
      return fail(fileError("open", p, ERROR_INVALID_FUNCTION));
    }
    // Only this process writes to the files it appends to, so one seek to the end is enough.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return fail(fileError("seek", p, err));
    }
  }
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = p;
  return f;
}

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (isOpen()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (isOpen()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool File::isOpen() const { return handle_ != -1; }

Result<size_t> File::read(std::span<char> buf) {
  DWORD n = 0;
  DWORD want = DWORD(std::min<size_t>(buf.size(), 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data(), want, &n, nullptr)) {
    DWORD err = GetLastError();
    // The writing end of a pipe has closed: the end of the data.
    if (err == ERROR_BROKEN_PIPE) return size_t(0);
    return fail(fileError("read", path_, err));
  }
  return size_t(n);
}

Result<size_t> File::readAt(uint64_t offset, std::span<char> buf) {
  // A positioned read of a synchronous handle moves its file pointer as well: it is put back afterwards.
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER here{}, zero{};
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return fail(fileError("read", path_, GetLastError()));
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  DWORD n = 0;
  DWORD want = DWORD(std::min<size_t>(buf.size(), 1u << 30));
  const BOOL ok = ReadFile(h, buf.data(), want, &n, &at);
  const DWORD err = ok ? 0 : GetLastError();
  SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (!ok) {
    if (err == ERROR_HANDLE_EOF) return size_t(0);
    return fail(fileError("read", path_, err));
  }
  return size_t(n);
}

Result<> File::write(std::span<const char> data) {
  if (DWORD err = DWORD(injectedFault(FsChange::write, path_))) return fail(writeError("write", path_, err));
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), want, &n, nullptr))
      return fail(writeError("write", path_, GetLastError()));
    data = data.subspan(n);
  }
  return {};
}

Result<> File::writeAt(uint64_t offset, std::span<const char> data) {
  if (DWORD err = DWORD(injectedFault(FsChange::write, path_))) return fail(writeError("write", path_, err));
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), want, &n, &at))
      return fail(writeError("write", path_, GetLastError()));
    data = data.subspan(n);
    offset += n;
  }
  return {};
}

void File::startFlush() {}

Result<> File::sync() {
  if (DWORD err = DWORD(injectedFault(FsChange::sync, path_))) return fail(writeError("sync", path_, err));
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return fail(writeError("sync", path_, GetLastError()));
  return {};
}

Result<bool> syncFileSystem(const Path&) { return false; }

Result<> syncFile(const Path& p) {
  if (DWORD err = DWORD(injectedFault(FsChange::sync, p))) return fail(writeError("sync", p, err));
  // FlushFileBuffers needs write access; opening for it neither creates nor truncates.
  HANDLE h = CreateFileW(sysPath(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("sync", p, GetLastError()));
  BOOL ok = FlushFileBuffers(h);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(writeError("sync", p, err));
  return {};
}

Result<> File::close() {
  if (!isOpen()) return fail(writeError("close", path_, ERROR_INVALID_HANDLE));
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return fail(writeError("close", path_, GetLastError()));
  return {};
}

Path parentDir(const Path& p) {
  // A network path \\server\share\... has the share as the top of its tree, as C:\ is of a drive, but
  // std::filesystem (libstdc++ on Windows) reads it as the directories "server" and "share" under a root.
  const std::wstring& s = p.native();
  auto isSep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  bool unc = s.size() > 2 && isSep(s[0]) && isSep(s[1]) && !isSep(s[2]) && s[2] != L'?' && s[2] != L'.';
  if (!unc) return p.parent_path();
  size_t server = 2;
  while (server < s.size() && !isSep(s[server])) server++;
  if (server == s.size()) return p;
  size_t share = server + 1;
  while (share < s.size() && !isSep(s[share])) share++;
  Path top(s.substr(0, share) + L'\\');
  Path parent = p.parent_path();
  return parent.native().size() <= share ? top : parent;
}

}  // namespace tarv
