// The local comparison on POSIX systems: files that cannot be read fail the whole comparison.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/no_threads_posix.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv {
namespace {

// 300 entries, the first of them 4.5 MiB: several batches to hash, on several threads when threads start.
std::vector<test::StoreFile> manyFiles() {
  std::vector<test::StoreFile> files;
  for (int i = 0; i < 300; ++i)
    files.push_back({format("d/f%d.bin", i), i == 0 ? std::string((9 << 20) / 2, 'x') : format("file %d", i)});
  return files;
}

// Reading /proc/self/mem at offset 0 fails even for root; the entry's size 0 matches what stat says of it.
void makeUnreadable(const Updater& u, Manifest& m, int i) {
  const std::string p = format("d/f%d.bin", i);
  std::filesystem::remove(localPath(u.Root, p));
  std::filesystem::create_symlink("/proc/self/mem", localPath(u.Root, p));
  (*m.Files)[size_t(i)] = FileEntry{m.keep(p), 0, m.keep(test::sha256Of("")), 0, "raw", false};
}

TEST(ComparePosix, UnreadableFileFailsTheComparison) {
  test::TempDir tmp;
  Updater u;
  u.Root = tmp.path() / "game";
  std::filesystem::create_directories(u.dir());
  // Reading /proc/self/mem at offset 0 fails even for root; the entry's size 0 matches what stat says of it.
  std::filesystem::create_symlink("/proc/self/mem", u.Root / "mem.bin");
  Manifest m = test::manifestOf({{"a.txt", "a"}});
  m.Files->push_back(FileEntry{"mem.bin", 0, m.keep(test::sha256Of("")), 0, "raw", false});
  auto r = u.compare(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + pathUTF8(u.Root / "mem.bin") + ": Input/output error");
}

TEST(ComparePosix, FirstUnreadableFileInManifestOrderIsNamed) {
  // Files are hashed on several threads, and a later unreadable file may fail before an earlier one is read:
  // the error is still the one of the first unreadable entry in manifest order.
  struct Case {
    const char* name;
    std::vector<int> unreadable;  // indices among 300 entries, the first of which is 4.5 MiB
  } cases[] = {
      {"one among many", {150}},
      {"two, the later one in an earlier batch's reach", {200, 260}},
      {"right after the large file and at the end", {1, 299}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    Updater u;
    u.Root = tmp.path() / "game";
    std::filesystem::create_directories(u.dir());
    const std::vector<test::StoreFile> files = manyFiles();
    test::writeTree(u.Root, files);
    Manifest m = test::manifestOf(files);
    for (int i : c.unreadable) makeUnreadable(u, m, i);
    for (int round = 0; round < 5; ++round) {
      auto r = u.compare(m);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "read " + pathUTF8(localPath(u.Root, format("d/f%d.bin", c.unreadable[0]))) + ": Input/output error");
    }
  }
}

TEST(ComparePosix, WhenNoThreadStartsTheCallingThreadHashesAndReports) {
  test::TempDir tmp;
  Updater u;
  u.Root = tmp.path() / "game";
  std::filesystem::create_directories(u.dir());
  const std::vector<test::StoreFile> files = manyFiles();
  int64_t total = 0;
  for (const test::StoreFile& f : files) total += int64_t(f.content.size());
  test::writeTree(u.Root, files);
  Manifest m = test::manifestOf(files);
  std::vector<std::string> differ;
  for (int i : {0, 120, 299}) {
    const std::string p = format("d/f%d.bin", i);
    std::string content = files[size_t(i)].content;
    content[0] ^= 1;  // same size, other content
    test::writeTree(u.Root, {{p, content}});
    differ.push_back(p);
  }
  int64_t last = -1;
  const std::thread::id caller = std::this_thread::get_id();
  u.Progress = [&](std::string_view, int64_t done, int64_t of) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(of, total);
    EXPECT_GE(done, last);
    last = done;
  };

  test::NoNewThreads none;
  auto r = u.compare(m);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> changed;
  for (const FileEntry& e : r->changed) changed.emplace_back(e.Path);
  EXPECT_EQ(changed, differ);
  EXPECT_EQ(last, total);

  // Two unreadable files: the first in manifest order is named, as when threads hash them.
  u.Progress = {};
  for (int i : {260, 200}) makeUnreadable(u, m, i);
  r = u.compare(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + pathUTF8(localPath(u.Root, "d/f200.bin")) + ": Input/output error");
}

TEST(HashFilePosix, ReportsOpenAndReadErrors) {
  test::TempDir tmp;
  auto missing = hashFile(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + pathUTF8(tmp.path() / "nope") + ": No such file or directory");
  // A directory opens for reading here, and the first read fails.
  auto dir = hashFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + pathUTF8(tmp.path()) + ": Is a directory");
}

}  // namespace
}  // namespace tarv
