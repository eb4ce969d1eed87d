// Temporary directories for tests.
#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace tarv::test {

// Reads and writes whole files in binary mode, and gives each TempDir a directory of its own that
// is made on construction and removed on destruction. Its members map relative names onto that
// directory with localPath and then use the same two file helpers.
std::string readFile(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const Path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The random number separates test processes running at once; the counter separates directories
  // made within one process.
  path_ =
      std::filesystem::temp_directory_path() / ("tarv-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // Errors go into ec because an exception must not leave the destructor.
  std::error_code ec;
  // Make everything writable again in case a test removed permissions.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

Path TempDir::write(std::string_view rel, std::string_view content) const {
  Path p = localPath(path_, rel);
  writeFile(p, content);
  return p;
}

std::string TempDir::read(std::string_view rel) const { return readFile(localPath(path_, rel)); }

bool TempDir::exists(std::string_view rel) const {
  std::error_code ec;
  // With ec, a failed lookup counts as absent instead of throwing.
  return std::filesystem::exists(localPath(path_, rel), ec);
}

}  // namespace tarv::test
