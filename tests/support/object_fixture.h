// What the object tests share: content and manifest entries of stored objects, the files they leave, and an
// updater rooted in a temporary directory with its objects directory made.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "platform/crypto.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv::test {

// One gzip member holding data.
inline std::string gzip(std::string_view data) { return test::gzipBytes(data); }

inline std::string sha(std::string_view data) { return sha256Hex(std::span<const char>(data.data(), data.size())); }

// Text-like content that compresses, of n bytes.
inline std::string text(size_t n, char seed = 'a') {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; s.size() < n; ++i)
    s += "line " + std::to_string(i) + " " + std::string(1, char(seed + i % 7)) + "\n";
  s.resize(n);
  return s;
}

// A manifest entry for content stored as `stored` with the given encoding.
inline FileEntry entry(std::string path, std::string_view content, std::string_view stored, std::string enc) {
  FileEntry e;
  e.Path = test::lasting(path);
  e.Size = int64_t(content.size());
  e.SHA256 = test::lasting(sha(content));
  e.Stored = int64_t(stored.size());
  e.Enc = test::lasting(enc);
  return e;
}

inline std::string readAll(const Path& p) {
  auto f = File::open(p, File::Mode::read);
  if (!f) return "<" + f.error().message() + ">";
  std::string s, buf(65536, '\0');
  for (;;) {
    auto n = f->read(buf);
    if (!n || *n == 0) break;
    s.append(buf, 0, *n);
  }
  return s;
}

inline bool present(const Path& p) { return bool(statPath(p)); }

inline Path withSuffix(Path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cryptoInit();
    u.Root = tmp.path();
    makeObjectFolders(u);
  }

  // Writes the bytes the store would serve as the partial file of e.
  Path writePartial(const FileEntry& e, std::string_view bytes) {
    Path p = withSuffix(u.objectPath(e.SHA256), ".part");
    auto f = File::open(p, File::Mode::write);
    EXPECT_TRUE(f && f->write(std::span<const char>(bytes.data(), bytes.size())) && f->close());
    return p;
  }

  // Every file left in the objects directory, by name.
  std::vector<std::string> objectFiles() { return test::objectFiles(u); }

  TempDir tmp;
  Updater u;
};

}  // namespace tarv::test
