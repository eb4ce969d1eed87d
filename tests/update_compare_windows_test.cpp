// The local comparison on Windows: a file that another program holds without read sharing fails it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>

#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

// Holds a file open for writing with nothing shared, as a program that keeps its own file to itself.
struct Exclusive {
  explicit Exclusive(const Path& p)
      : h(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Exclusive() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  HANDLE h;
};

TEST(CompareWindows, FirstHeldFileInManifestOrderIsNamed) {
  // Hashed on several threads, a later held file may fail first: the error still names the earliest one.
  test::TempDir tmp;
  Updater u;
  u.Root = tmp.path() / "game";
  std::filesystem::create_directories(u.dir());
  std::vector<test::StoreFile> files;
  for (int i = 0; i < 300; ++i)
    files.push_back({format("d/f%d.bin", i), i == 0 ? std::string((9 << 20) / 2, 'x') : format("file %d", i)});
  test::writeTree(u.Root, files);
  std::vector<std::unique_ptr<Exclusive>> holds;
  for (int i : {200, 260, 299}) {
    holds.push_back(std::make_unique<Exclusive>(localPath(u.Root, files[size_t(i)].path)));
    ASSERT_NE(holds.back()->h, INVALID_HANDLE_VALUE);
  }
  for (int round = 0; round < 3; ++round) {
    const Manifest m = test::manifestOf(files);
    auto r = u.compare(m);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("open " + pathUTF8(localPath(u.Root, "d/f200.bin")) + ": "));
  }
}

}  // namespace
}  // namespace tarv
