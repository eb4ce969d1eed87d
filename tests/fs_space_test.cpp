// File operations on both platforms: failures to write as the disk's own, and the room on a volume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace tarv {
namespace {

using ::testing::StartsWith;

#ifdef _WIN32
constexpr int kDiskFull = ERROR_DISK_FULL;
#else
constexpr int kDiskFull = ENOSPC;
#endif

FsChange faulted;
int failOne(FsChange op, const Path&) { return op == faulted ? kDiskFull : 0; }

// Every failure to write or flush a file is errWriteFailed, with its message as the operation's own; the other
// operations' failures are not.
TEST(FsWrites, FailuresToWriteAreTheDisks) {
  test::TempDir tmp;
  const Path p = tmp.path() / "f.bin";
  struct Case {
    const char* name;
    FsChange op;
    std::string prefix;  // of the message
    bool write;          // errWriteFailed
  } cases[] = {
      {"write", FsChange::write, "write " + pathUTF8(p) + ": ", true},
      {"flush", FsChange::sync, "sync " + pathUTF8(p) + ": ", true},
      {"rename", FsChange::rename, "rename " + pathUTF8(p) + " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = File::open(p, File::Mode::write);
    ASSERT_TRUE(f) << f.error().message();
    faulted = c.op;
    setFsFaultHook(failOne);
    Result<> st;
    if (c.op == FsChange::write)
      st = f->write(std::string_view("data"));
    else if (c.op == FsChange::sync)
      st = f->sync();
    else
      st = renamePath(p, tmp.path() / "g.bin");
    setFsFaultHook(nullptr);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(c.prefix));
    EXPECT_GT(st.error().message().size(), c.prefix.size()) << "the system's text follows";
    EXPECT_EQ(st.error().is(errWriteFailed), c.write);
    EXPECT_FALSE(st.error().is(errCorrupt));
    EXPECT_TRUE(f->close());
  }
  // A failure to open is no failure to write.
  auto missing = File::open(tmp.path() / "no" / "f.bin", File::Mode::write);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(errWriteFailed));
}

TEST(DiskSpace, FreeBytesAndOneVolumeForTheDirectoriesOnIt) {
  test::TempDir tmp;
  const Path sub = tmp.path() / "sub" / "deeper";
  ASSERT_TRUE(makeDirs(sub));
  auto top = diskSpace(tmp.path()), below = diskSpace(sub);
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_GT(top->free, 0);
  EXPECT_EQ(top->volume, below->volume);
  // The standard library's figure, asked its own way; other programs on the machine may write meanwhile.
  std::error_code ec;
  const auto theirs = std::filesystem::space(tmp.path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NEAR(double(top->free), double(theirs.available), 256.0 * 1048576);

  const Path gone = tmp.path() / "missing";
  auto missing = diskSpace(gone);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("statfs " + pathUTF8(gone) + ": "));
}

}  // namespace
}  // namespace tarv
