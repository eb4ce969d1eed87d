// What Win32 makes of the names the path policy refuses, on a real directory: each reaches another file or a
// device, which is why a manifest that holds one is refused everywhere.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/fs.h"
#include "manifest/manifest.h"
#include "manifest/path_policy.h"
#include "support/temp_dir.h"

namespace tarv {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(PathPolicyWindows, RefusedNamesReachThePlayersFiles) {
  TempDir dir;
  const Path root = dir.path();
  writeFile(localPath(root, "mod/mp_session.yaml"), "player's session");
  writeFile(localPath(root, "userdata/save.sav"), "player's save");
  struct Case {
    const char* path;  // as a manifest would give it
    const char* reaches;
  } cases[] = {
      {"mod/mp_session.yaml.", "mod/mp_session.yaml"},
      {"mod/mp_session.yaml ", "mod/mp_session.yaml"},
      {"mod/mp_session.yaml. .", "mod/mp_session.yaml"},
      {"userdata./save.sav", "userdata/save.sav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(checkPath(c.path));
    const std::string want = readFile(localPath(root, c.reaches));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(readFile(localPath(root, c.path)), want);
    // Writing through the alias replaces the player's file.
    writeFile(localPath(root, c.path), "from the store");
    EXPECT_EQ(readFile(localPath(root, c.reaches)), "from the store");
    writeFile(localPath(root, c.reaches), want);
  }
}

TEST(PathPolicyWindows, TwoManifestPathsOneFile) {
  TempDir dir;
  const Path root = dir.path();
  writeFile(localPath(root, "Data/a.txt"), "one file");
  for (const char* other : {"Data/a.txt.", "Data/a.txt ", "data/A.TXT"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(readFile(localPath(root, other)), "one file");
  }
  // The trailing-dot form is refused; the case form passes alone and is caught as a duplicate.
  EXPECT_FALSE(checkPath("Data/a.txt."));
  Manifest m;
  m.Format = 1;
  m.Build = 1;
  const Text sha = m.keep(std::string(64, 'a'));
  m.Files = std::vector<FileEntry>{{"Data/a.txt", 1, sha, 1, "raw", false}, {"data/A.TXT", 1, sha, 1, "raw", false}};
  Result<> st = validate(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "путь data/A.TXT в манифесте дважды");
}

// A device name opens a device, or nothing, but never a file in the directory.
TEST(PathPolicyWindows, DeviceNamesAreNoFiles) {
  TempDir dir;
  const Path root = dir.path();
  for (const char* name : {"aux.txt", "Data/con", "nul.tar.gz", "COM1", "Data/Lpt1.log", "aux .txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(checkPath(name));
    const Path p = localPath(root, name);
    (void)makeDirs(p.parent_path());
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_NE(GetFileType(h), DWORD(FILE_TYPE_DISK));
      CloseHandle(h);
    }
    auto listed = listDir(p.parent_path());
    ASSERT_TRUE(listed);
    for (const Path& f : *listed) EXPECT_NE(f.filename(), p.filename()) << "a file was created for a device";
  }
}

}  // namespace
}  // namespace tarv
