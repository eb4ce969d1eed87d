// The room that an update needs, weighed against the free space of one volume or two, before anything is fetched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/game_fixture.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

namespace tarv {
namespace {

constexpr int64_t MB = 1 << 20;

// An entry whose object is named by 64 times the letter id.
FileEntry entryOf(std::string path, char id, int64_t size, int64_t stored, std::string enc) {
  FileEntry e;
  e.Path = test::lasting(path);
  e.SHA256 = test::lasting(std::string(64, id));
  e.Size = size;
  e.Stored = stored;
  e.Enc = test::lasting(enc);
  return e;
}

const FileEntry A = entryOf("a.bin", 'a', 10 * MB, 10 * MB, "raw");
const FileEntry B = entryOf("b.dat", 'b', 10 * MB, 4 * MB, "gz");
const FileEntry C = entryOf("c.dat", 'c', 2 * MB, 3 * MB, "gz");
const FileEntry D = entryOf("d.dat", 'd', 1 * MB, 5 * MB, "gz");

FileEntry at(FileEntry e, std::string path) {
  e.Path = test::lasting(path);
  return e;
}

// The refusal, with figures in tenths of a MB.
std::string shortage(const std::string& where, int64_t needTenths, int64_t freeTenths) {
  return format(
      "не хватает места на диске%s: нужно %d.%d МБ, свободно %d.%d МБ — освободите место, и обновление "
      "продолжится",
      where.empty() ? "" : " с каталогом " + where, needTenths / 10, needTenths % 10, freeTenths / 10, freeTenths % 10);
}

class SpaceTest : public test::GameTest {
 protected:
  SpaceTest() {
    u.space = [this](const Path& p) -> Result<DiskSpace> {
      if (unknown) return fail(Error("statfs: no such device"));
      if (p == u.dir()) return DiskSpace{stateFree, 1};
      if (p == u.Root) return DiskSpace{gameFree, twoVolumes ? 2u : 1u};
      ADD_FAILURE() << "asked about " << pathUTF8(p);
      return DiskSpace{};
    };
  }

  // Leaves a file in the objects directory: the object of id, or with a suffix its partial file.
  void leave(char id, std::string_view suffix, int64_t size) {
    test::writeFile(Path(u.objectPath(std::string(64, id))).concat(std::string(suffix)),
                    std::string(size_t(size), 'x'));
  }

  int64_t stateFree = 0, gameFree = 0;  // on one volume, stateFree is its figure
  bool twoVolumes = false;
  bool unknown = false;
};

TEST_F(SpaceTest, WhatTheDownloadAndTheInstallTake) {
  struct Case {
    const char* name;
    std::vector<FileEntry> changed;
    std::vector<std::pair<std::string, int64_t>> left = {};  // files in the objects directory: id and suffix, size
    int workers = 4;
    int64_t need = 0;                     // on one volume
    int64_t stateNeed = 0, gameNeed = 0;  // on two
  } cases[] = {
      {.name = "a raw object: its size, and across volumes its copy in the game",
       .changed = {A},
       .need = 10 * MB,
       .stateNeed = 10 * MB,
       .gameNeed = 10 * MB},
      {.name = "a gz object: its size and, while it is decoded, its stored bytes",
       .changed = {B},
       .need = 14 * MB,
       .stateNeed = 14 * MB,
       .gameNeed = 10 * MB},
      {.name = "partial files count for the bytes they hold",
       .changed = {A, B},
       .left = {{"a.part", 3 * MB}, {"b.part", 1 * MB}},
       .need = 20 * MB,
       .stateNeed = 20 * MB,
       .gameNeed = 20 * MB},
      {.name = "a partial file longer than the object is fetched anew",
       .changed = {A},
       .left = {{"a.part", 11 * MB}},
       .need = 10 * MB,
       .stateNeed = 10 * MB,
       .gameNeed = 10 * MB},
      {.name = "objects already filed take no more room",
       .changed = {A, B},
       .left = {{"a", 10 * MB}},
       .need = 14 * MB,
       .stateNeed = 14 * MB,
       .gameNeed = 20 * MB},
      {.name = "an object of another size is fetched again",
       .changed = {A},
       .left = {{"a", 5 * MB}},
       .need = 10 * MB,
       .stateNeed = 10 * MB,
       .gameNeed = 10 * MB},
      {.name = "one partial file per worker next to decoded content: the largest two of two workers",
       .changed = {B, C, D},
       .workers = 2,
       .need = (13 + 5 + 4) * MB,
       .stateNeed = (13 + 5 + 4) * MB,
       .gameNeed = 13 * MB},
      {.name = "one partial file per worker next to decoded content: all three for four workers",
       .changed = {B, C, D},
       .need = (13 + 5 + 4 + 3) * MB,
       .stateNeed = (13 + 5 + 4 + 3) * MB,
       .gameNeed = 13 * MB},
      {.name = "a shared object: a copy for every entry but the last",
       .changed = {at(A, "x/1.bin"), B, at(A, "x/2.bin"), at(A, "x/3.bin")},
       .need = (24 + 20) * MB,
       .stateNeed = 24 * MB,
       .gameNeed = 40 * MB},
      {.name = "a shared object already filed still gives copies",
       .changed = {A, at(A, "copy.bin")},
       .left = {{"a", 10 * MB}},
       .need = 10 * MB,
       .stateNeed = 0,
       .gameNeed = 20 * MB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(u.dir({"objects"}));
    for (const auto& [name, size] : c.left) leave(name[0], std::string_view(name).substr(1), size);
    u.Workers = c.workers;
    const std::string state = pathUTF8(u.dir()), game = pathUTF8(u.Root);

    // One volume: one sum. A byte less than it needs is 0.1 MB less as shown.
    twoVolumes = false;
    gameFree = 0;  // not the figure of one volume
    stateFree = c.need;
    EXPECT_TRUE(u.checkSpace(c.changed)) << "fits exactly";
    stateFree = c.need - 1;
    auto st = u.checkSpace(c.changed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), shortage("", c.need / MB * 10, c.need / MB * 10 - 1));

    // Two volumes: each its own sum, and the one that is short named.
    twoVolumes = true;
    stateFree = c.stateNeed;
    gameFree = c.gameNeed;
    EXPECT_TRUE(u.checkSpace(c.changed)) << "both fit exactly";
    if (c.stateNeed > 0) {
      stateFree = c.stateNeed - 1;
      auto st2 = u.checkSpace(c.changed);
      ASSERT_FALSE(st2);
      EXPECT_EQ(st2.error().message(), shortage(state, c.stateNeed / MB * 10, c.stateNeed / MB * 10 - 1));
      stateFree = c.stateNeed;
    }
    gameFree = c.gameNeed - 1;
    auto st3 = u.checkSpace(c.changed);
    ASSERT_FALSE(st3);
    EXPECT_EQ(st3.error().message(), shortage(game, c.gameNeed / MB * 10, c.gameNeed / MB * 10 - 1));
  }
}

TEST_F(SpaceTest, FiguresRoundAwayFromATie) {
  FileEntry e = entryOf("a.bin", 'a', 10 * MB + 1, 10 * MB + 1, "raw");
  struct Case {
    int64_t free;
    std::string message;
  } cases[] = {
      {10 * MB + 1, ""},
      {10 * MB, shortage("", 101, 100)},
      {10 * MB - 1, shortage("", 101, 99)},
      {0, shortage("", 101, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    stateFree = c.free;
    auto st = u.checkSpace({e});
    EXPECT_EQ(st ? "" : st.error().message(), c.message);
  }
}

TEST_F(SpaceTest, UnknownRoomDoesNotStopTheRun) {
  unknown = true;
  EXPECT_TRUE(u.checkSpace({A, B}));
  unknown = false;
  EXPECT_FALSE(u.checkSpace({A, B})) << "no room at all";
}

}  // namespace
}  // namespace tarv
