// File operations whose errors read "op path: OS text", and manifest paths turned into local paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
};

Result<FileInfo> statPath(const Path& p);   // follows links
Result<FileInfo> lstatPath(const Path& p);  // does not follow links
Status makeDirs(const Path& p);             // with parents, mode 0755
// Replaces an existing file. Across volumes it fails with an error that wraps errCrossDevice.
Status renamePath(const Path& from, const Path& to);
extern const Error errCrossDevice;
Status removePath(const Path& p);                // a file or an empty directory
Status removeAll(const Path& p);                 // recursively; a missing path is no error
Status setExecutable(const Path& p, bool exec);  // 0755 or 0644
Result<std::vector<Path>> listDir(const Path& p);
// Nanoseconds since the Unix epoch, wall clock.
int64_t nowNs();

class File {
 public:
  enum class Mode {
    read,       // read only
    write,      // write only, created if missing, truncated
    append,     // write only, created if missing, appending; a link or any other non-regular file is refused
    readWrite,  // read and write, created if missing, truncated
    fresh       // write only, a new file: whatever stands at the name is removed first, and the file is then
                // created exclusively, never through a link
  };
  static Result<File> open(const Path& p, Mode mode, unsigned perm = 0666);

  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();

  // Reads up to buf.size() bytes; 0 at end of file.
  Result<size_t> read(std::span<char> buf);
  Status write(std::span<const char> data);
  // Puts what was written on disk (fdatasync; FlushFileBuffers on Windows, which needs a handle open for writing).
  Status sync();
  Status close();
  bool isOpen() const;
  const Path& path() const { return path_; }

 private:
  intptr_t handle_ = -1;
  Path path_;
};

// Copies everything from one file to a fresh one (File::Mode::fresh, default permissions) and syncs it.
Status copyFile(const Path& from, const Path& to);
// Puts an existing file's content on disk, as File::sync does.
Status syncFile(const Path& p);

}  // namespace tarv
