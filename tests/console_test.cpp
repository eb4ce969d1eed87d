// When a run holds its console window open for Enter: only a window of its own, opened for it, in human mode.
#include "platform/console.h"

#include <gtest/gtest.h>

namespace tarv {
namespace {

TEST(Console, WaitsBeforeClosingOnlyInAWindowOfItsOwn) {
  struct Case {
    const char* name;
    consoleFacts facts;
    bool machine;
    bool waits;
  } cases[] = {
      {"double click", {true, 1, true}, false, true},
      {"double click, machine mode", {true, 1, true}, true, false},
      {"from cmd.exe or PowerShell (shares the console)", {true, 2, true}, false, false},
      {"a launcher's new hidden console", {false, 1, true}, false, false},
      {"own window, input redirected", {true, 1, false}, false, false},
      {"no console at all", {false, 0, false}, false, false},
      {"detached console (no process count)", {true, 0, true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waitsBeforeClosing(c.facts, c.machine), c.waits);
  }
}

}  // namespace
}  // namespace tarv
