// File operations whose errors read "op path: OS text", and manifest paths turned into local paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader.h"

namespace tarv {

using Path = std::filesystem::path;

// Paths travel as UTF-8 text; on Windows they are built from char8_t, never from the ANSI code page.
Path pathFromUTF8(std::string_view s);
std::string pathUTF8(const Path& p);
// root joined with a manifest path ("/"-separated) in the system's own separators.
Path localPath(const Path& root, std::string_view manifestPath);
// The directory that holds p; the top of a drive or network share (C:\, \\server\share\, /) is its own parent.
Path parentDir(const Path& p);

struct FileInfo {
  int64_t size = 0;
  int64_t mtimeNs = 0;  // nanoseconds since the Unix epoch
  bool regular = false;
  bool dir = false;
  bool exec = false;  // any execute bit; Windows has none
};

Result<FileInfo> statPath(const Path& p);   // follows links
Result<FileInfo> lstatPath(const Path& p);  // does not follow links

// statPath of many manifest paths under one root, for paths that come grouped by directory: on POSIX the
// directory of a run of paths is opened once (or found missing once) and each file looked up by its name alone,
// with no path object built per file. Paths in any order get the same answers, at an open per change of
// directory. One object per thread.
class TreeStat {
 public:
  explicit TreeStat(Path root);
  TreeStat(const TreeStat&) = delete;
  TreeStat& operator=(const TreeStat&) = delete;
  ~TreeStat();
  // What statPath(localPath(root, manifestPath)) says.
  Result<FileInfo> stat(std::string_view manifestPath);

 private:
  Path root_;
  std::string dir_;     // the directory open, as a manifest path ("" for the root)
  bool tried_ = false;  // dir_ holds a directory opened, or tried and not found (dirHandle_ < 0)
  intptr_t dirHandle_ = -1;
  std::string name_;
};
Result<> makeDirs(const Path& p);  // with parents, mode 0755
// On Windows, renamePath, removePath and removeAll wait out another program's brief hold on a file (an antivirus
// scanner or indexer that opens a fresh file without delete sharing): a sharing or lock violation or a denied
// access is tried again after short pauses, for about two seconds per file and ten seconds per run in all, and
// then reported as a single attempt reports it. POSIX systems have no such holds: there they try once.
//
// Replaces an existing file. Across volumes it fails with an error that wraps errCrossDevice.
Result<> renamePath(const Path& from, const Path& to);
extern const Error errCrossDevice;
Result<> removePath(const Path& p);                // a file or an empty directory
Result<> removeAll(const Path& p);                 // recursively; a missing path is no error
Result<> removeAllOnce(const Path& p);             // removeAll that never waits, for cleaning that may be left undone
Result<> setExecutable(const Path& p, bool exec);  // 0755 or 0644
// A file's permission bits (its mode & 0777), links followed. Windows keeps access rights in ACLs, which no such
// bits describe: there it is nullopt.
Result<std::optional<unsigned>> permissionBits(const Path& p);
// Sets a file's modification time, in nanoseconds since the Unix epoch; its access time stays.
Result<> setModTime(const Path& p, int64_t mtimeNs);
Result<std::vector<Path>> listDir(const Path& p);
// The names in a directory alone, each a path of one part: a long listing costs a tenth of listDir's.
Result<std::vector<Path>> listNames(const Path& p);
// Gives the run its allowance of waiting for held files, shared by all its threads; a run calls it when it starts.
void resetLockWaits(std::chrono::milliseconds allowance = std::chrono::seconds(10));
// Nanoseconds since the Unix epoch, wall clock.
int64_t nowNs();

// The room on the volume that holds a directory.
struct DiskSpace {
  int64_t free = 0;     // bytes left for this user, with a quota and the system's reserve taken off
  uint64_t volume = 0;  // the volume's identity: two directories with the same one are on the same volume
};
// Of an existing directory; a link is followed, as writing through it would be.
Result<DiskSpace> diskSpace(const Path& dir);

// Operations that change what is on disk, as a fault hook sees them.
enum class FsChange { mkdir, rename, remove, write, sync };
// A test's hand in the file operations: called before each directory created, rename, removal, write and flush
// with the path it concerns; a non-zero system error code (errno on POSIX, a Win32 code on Windows) makes the
// operation fail as the system would have failed it. Set before the work begins; the shipped program sets none.
using FsFaultHook = int (*)(FsChange op, const Path& p);
void setFsFaultHook(FsFaultHook hook);

// What every failure of File to write, flush (sync, syncFile) or close is, besides its own "op path: OS text"
// message: the disk did not take the bytes (full, over a quota, failing), so what was read is not at fault.
extern const Error errWriteFailed;

// Writers of big files start flushing them every this many bytes (File::startFlush).
inline constexpr int64_t kFlushBehind = 16 << 20;

class File final : public Reader {
 public:
  enum class Mode {
    read,       // read only
    write,      // write only, created if missing, truncated
    append,     // write only, created if missing, appending; a link or any other non-regular file is refused
    readWrite,  // read and write, created if missing, truncated
    fresh,      // read and write, a new file: whatever stands at the name is removed first, and the file is then
                // created exclusively, never through a link
    exclusive   // write only, a new file: fails when anything stands at the name; perm applies exactly, whatever
                // the umask
  };
  static Result<File> open(const Path& p, Mode mode, unsigned perm = 0666);

  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();

  // Reads up to buf.size() bytes; 0 at end of file.
  Result<size_t> read(std::span<char> buf) override;
  // Reads up to buf.size() bytes from the given offset, leaving the file position alone; 0 at end of file.
  Result<size_t> readAt(uint64_t offset, std::span<char> buf);
  Result<> write(std::span<const char> data);
  // Writes all of data at the given offset. Several threads may write and read a file at offsets at once; on
  // Windows that moves the file position, so such a file is not also written or read at its position.
  Result<> writeAt(uint64_t offset, std::span<const char> data);
  // Starts putting what was written on disk without waiting for it, so that a later sync of a big file waits
  // for its tail only; nothing where the system has no such call (Windows).
  void startFlush();
  // Puts what was written on disk (fdatasync; FlushFileBuffers on Windows, which needs a handle open for writing).
  Result<> sync();
  Result<> close();
  bool isOpen() const;
  const Path& path() const { return path_; }

 private:
  intptr_t handle_ = -1;
  Path path_;
};

// Copies everything from one file to a fresh one (File::Mode::fresh, default permissions) and syncs it.
Result<> copyFile(const Path& from, const Path& to);
// Puts an existing file's content on disk, as File::sync does.
Result<> syncFile(const Path& p);
// Puts everything written to the file system that holds the directory dir on disk at once (Linux's syncfs): for
// many files one flush of them all, where a flush of each would cost the disk a round trip apiece. False where
// the system has no such call (Windows: a volume's flush takes an administrator), and the caller flushes its
// files one by one.
Result<bool> syncFileSystem(const Path& dir);
// Creates a file that must not exist yet, readable and writable by its owner only (on Windows a new file keeps
// the permissions of its directory), holding data; on failure nothing is left at the name.
Result<> createPrivateFile(const Path& p, std::string_view data);
// The whole content of a file.
Result<std::string> readFileText(const Path& p);
// Writes data to p + ".tmp", puts it on disk and renames it over p.
Result<> writeFileAtomic(const Path& p, std::string_view data);
// Hands each piece of a text, in order, to put, which returns false once the text cannot be written.
using PieceWriter = std::function<void(const std::function<bool(std::string_view)>& put)>;
// writeFileAtomic of the text that pieces makes, gathered through a 256 KiB buffer: a big file is never held whole,
// and a small one is written in one piece as writeFileAtomic writes it.
Result<> writeFileAtomicPieces(const Path& p, const PieceWriter& pieces);
// writeFileAtomicPieces in two steps: the text is written to p + ".tmp" and put on disk, and renamed over p only
// by publishStaged, once the caller knows it wants it (it removes the tmp file otherwise).
Result<> stageFile(const Path& p, const PieceWriter& pieces);
Result<> publishStaged(const Path& p);
// writeFileAtomic, and the new file's modification time is a whole second or more past the time of the file it
// replaces, even within the same second or with the clock set back: HTTP servers derive validators (nginx's ETag and
// Last-Modified) from the time in seconds and the size, which must change whenever the content does.
Result<> writeFileAtomicLater(const Path& p, std::string_view data);

}  // namespace tarv
