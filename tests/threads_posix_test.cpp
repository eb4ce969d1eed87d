// Work shared out over threads when the system starts none: the calling thread does it all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "support/no_threads_posix.h"

namespace tarv {
namespace {

TEST(ThreadsPosix, WhenNoThreadStartsTheCallingThreadDoesEverything) {
  test::NoNewThreads none;
  constexpr size_t kItems = 1000;
  std::vector<int> runs(kItems, 0);
  std::vector<std::thread::id> by(kItems);
  std::atomic<size_t> next = 0;
  onThreads(4, [&] {
    for (size_t i; (i = next++) < kItems;) {
      ++runs[i];
      by[i] = std::this_thread::get_id();
    }
  });
  for (size_t i = 0; i < kItems; ++i) {
    ASSERT_EQ(runs[i], 1) << i;
    ASSERT_EQ(by[i], std::this_thread::get_id()) << i;
  }

  std::atomic<int> worked = 0;
  WorkerThreads workers(3, [&] { ++worked; });
  EXPECT_EQ(workers.started(), 0u);
  EXPECT_FALSE(workers.notStarted().empty());
  int ticks = 0;
  workers.join(std::chrono::milliseconds(1), [&] { ++ticks; });
  EXPECT_EQ(ticks, 1) << "once, with nothing to wait for";
  EXPECT_EQ(worked, 0);
}

}  // namespace
}  // namespace tarv
