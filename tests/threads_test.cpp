// Work shared out over threads: every item once, ticks on the waiting thread, and which error is kept.
#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/thread_data.h"

namespace tarv {
namespace {

// Each thread has its own value, made on first use, and a thread's value is destroyed when the thread ends
// (under Windows through the system's per-thread slot, not the C++ runtime's thread exit).
struct counted {
  static inline std::atomic<int> made = 0, destroyed = 0;
  int uses = 0;
  counted() { ++made; }
  ~counted() { ++destroyed; }
};

TEST(ThreadData, OnePerThreadDestroyedWhenTheThreadEnds) {
  const int madeBefore = counted::made, destroyedBefore = counted::destroyed;
  std::vector<std::thread> threads;
  std::atomic<int> ownValues = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) ++threadData<counted>().uses;
      ownValues += threadData<counted>().uses == 100;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ownValues, 8);
  EXPECT_EQ(counted::made - madeBefore, 8);
  EXPECT_EQ(counted::destroyed - destroyedBefore, 8);
}

TEST(OnThreads, RunsEveryItemOnceOnAtMostNThreads) {
  constexpr size_t kItems = 20000;
  for (size_t n : {0, 1, 2, 4}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> runs(kItems);
    std::vector<std::thread::id> by(kItems);
    std::atomic<size_t> next = 0;
    onThreads(n, [&] {
      for (size_t i; (i = next++) < kItems;) {
        ++runs[i];
        by[i] = std::this_thread::get_id();
      }
    });
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < kItems; ++i) {
      ASSERT_EQ(runs[i], 1) << i;
      threads.insert(by[i]);
    }
    EXPECT_LE(threads.size(), std::max<size_t>(n, 1));
    if (n <= 1) {
      EXPECT_EQ(*threads.begin(), std::this_thread::get_id()) << "no other thread for one share";
    }
  }
}

TEST(WorkerThreads, TicksOnTheWaitingThreadWhileTheWorkRunsAndOnceAllIsDone) {
  // The workers return only after several ticks, so join must tick while they run; the last tick comes after
  // every one has returned.
  std::atomic<int> ticks = 0;
  std::atomic<size_t> done = 0;
  std::vector<size_t> doneAtTick;
  std::vector<std::thread::id> tickThreads;
  WorkerThreads workers(3, [&] {
    while (ticks < 3) std::this_thread::yield();
    ++done;
  });
  ASSERT_GT(workers.started(), 0u) << workers.notStarted();
  workers.join(std::chrono::milliseconds(1), [&] {
    tickThreads.push_back(std::this_thread::get_id());
    doneAtTick.push_back(done);
    ++ticks;
  });
  ASSERT_GE(ticks, 3);
  for (const std::thread::id& t : tickThreads) EXPECT_EQ(t, std::this_thread::get_id());
  EXPECT_EQ(doneAtTick.back(), workers.started());
  EXPECT_EQ(doneAtTick.front(), 0u);
  EXPECT_EQ(done, workers.started());
}

TEST(FirstError, KeepsTheEarliestItemsErrorOrTheFirstToArrive) {
  struct put {
    std::optional<size_t> item;  // none: an error of no item
    const char* message;
  };
  struct Case {
    const char* name;
    std::vector<put> puts;
    const char* kept;  // nullptr: no error
    size_t first;      // items from here on are no longer needed
  } cases[] = {
      {"no error", {}, nullptr, SIZE_MAX},
      {"one item", {{7, "seven"}}, "seven", 7},
      {"a later item fails first", {{40, "forty"}, {10, "ten"}, {70, "seventy"}}, "ten", 10},
      {"one item twice", {{10, "first"}, {10, "second"}}, "first", 10},
      {"by arrival", {{{}, "first"}, {{}, "second"}}, "first", 0},
      {"no item comes before every item", {{5, "five"}, {{}, "none"}, {0, "zero"}}, "none", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstError errors;
    for (const put& p : c.puts)
      if (p.item)
        errors.put(*p.item, Error(p.message));
      else
        errors.put(Error(p.message));
    const Result<> r = errors.result();
    EXPECT_EQ(errors.failed(), c.kept != nullptr);
    if (c.kept) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.kept);
    } else {
      EXPECT_TRUE(r);
    }
    for (size_t item : {size_t(0), c.first - 1, c.first, c.first + 1})
      EXPECT_EQ(errors.needs(item), item < c.first) << item;
  }
}

TEST(FirstError, ThreadsKeepTheErrorOfTheEarliestFailedItem) {
  // Later items fail as well, on other threads and often first; every item before the earliest failure still runs,
  // and its error is the one kept.
  constexpr size_t kItems = 30000;
  const std::set<size_t> failing = {29000, 17000, 9001, 9000, 21000};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::atomic<bool>> ran(kItems);
    std::atomic<size_t> next = 0;
    FirstError errors;
    onThreads(8, [&] {
      for (size_t i; (i = next++) < kItems;) {
        if (!errors.needs(i)) continue;
        ran[i] = true;
        if (failing.contains(i)) errors.put(i, Error(format("item %d", i)));
      }
    });
    const Result<> r = errors.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "item 9000");
    for (size_t i = 0; i <= 9000; ++i) ASSERT_TRUE(ran[i]) << i;
  }
}

TEST(FirstError, WorkersStopTakingItemsOnceAnErrorIsKept) {
  // An item is taken after the error only by a worker that looked just before it was kept: one at most per other
  // worker, however many items are left.
  constexpr size_t kItems = 200000, kWorkers = 4;
  std::atomic<size_t> next = 0, takenAfter = 0;
  FirstError errors;
  onThreads(kWorkers, [&] {
    for (size_t i; !errors.failed() && (i = next++) < kItems;) {
      if (errors.failed()) ++takenAfter;
      if (i == 100) errors.put(Error("item 100"));
    }
  });
  const Result<> r = errors.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "item 100");
  EXPECT_TRUE(errors.failed());
  EXPECT_LE(takenAfter, kWorkers - 1);
}

}  // namespace
}  // namespace tarv
