// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

#include "base/fs.h"

namespace tarv::test {

// The whole content of a file ("" when it cannot be read).
std::string readFile(const Path& p);
// Writes a file whole, creating its parent directories.
void writeFile(const Path& p, std::string_view content);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const Path& path() const { return path_; }
  // Writes a file (creating parent directories) and returns its path.
  Path write(std::string_view rel, std::string_view content) const;
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;

 private:
  Path path_;
};

}  // namespace tarv::test
