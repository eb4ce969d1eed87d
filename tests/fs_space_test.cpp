// File operations on both platforms: failures to write as the disk's own, and the room on a volume.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

int writes = 0;
int countWrites(FsChange op, const Path&) { return op == FsChange::write ? ++writes, 0 : 0; }

// A text written in pieces is the pieces in order, whatever their sizes next to the buffer; a small one goes in
// one write, as writeFileAtomic writes it; a staged file replaces the old one only when published.
TEST(FsWrites, PiecesAreWrittenInOrderAndStagedFilesReplaceOnlyWhenPublished) {
  test::TempDir tmp;
  const Path p = tmp.path() / "f.json";
  Path staged = p;
  staged += ".tmp";
  const std::string big((size_t(1) << 20) + 17, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int writes;  // -1: not counted
  } cases[] = {
      {"small pieces", {"{", "\"a\":1", "}"}, 1},
      {"one piece bigger than the buffer", {big}, 1},
      {"small, big, small", {"[", big, "]"}, -1},
      {"pieces that fill the buffer more than once", std::vector<std::string>(40, std::string(100000, 'x')), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const std::string& piece : c.pieces) want += piece;
    auto pieces = [&](const auto& put) {
      for (const std::string& piece : c.pieces)
        if (!put(piece)) return;
    };
    writes = 0;
    setFsFaultHook(countWrites);
    auto st = writeFileAtomicPieces(p, pieces);
    setFsFaultHook(nullptr);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*readFileText(p), want);
    if (c.writes >= 0) {
      EXPECT_EQ(writes, c.writes);
    }
    EXPECT_FALSE(lstatPath(staged));

    ASSERT_TRUE(writeFileAtomic(p, "old"));
    ASSERT_TRUE(stageFile(p, pieces));
    EXPECT_EQ(*readFileText(p), "old");
    EXPECT_EQ(*readFileText(staged), want);
    ASSERT_TRUE(publishStaged(p));
    EXPECT_EQ(*readFileText(p), want);
    EXPECT_FALSE(lstatPath(staged));
  }
  // A full disk fails the write as the disk's own and leaves the old file in place.
  ASSERT_TRUE(writeFileAtomic(p, "old"));
  faulted = FsChange::write;
  setFsFaultHook(failOne);
  auto st = writeFileAtomicPieces(p, [](const auto& put) { (void)put("new"); });
  setFsFaultHook(nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errWriteFailed));
  EXPECT_EQ(*readFileText(p), "old");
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
