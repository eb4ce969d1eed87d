// Work shared out over several threads, and the first error of such work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tarv {

// Up to n threads that each run the same work once, all joined before the object goes. A thread that cannot be
// started leaves its share to the others, so work claims its items itself (from an atomic counter).
// std::thread rather than std::jthread: the standard libraries of every toolchain the code builds with have it.
class WorkerThreads {
 public:
  template <class F>
  WorkerThreads(size_t n, F work) : work_(std::move(work)) {
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Counted under the lock, so that no thread can count itself out before it is counted in.
      std::lock_guard lock(m_);
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error& e) {
        notStarted_ = e.what();
        break;  // fewer threads only take longer
      }
      ++running_;
    }
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join(); }

  // How many threads run the work: fewer than asked when the system would start no more.
  size_t started() const { return threads_.size(); }
  // Why a thread did not start, in the system's words; empty when every one did.
  const std::string& notStarted() const { return notStarted_; }

  // Returns once every thread's work has returned.
  void join() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  // The same, calling tick on this thread every `every` while the work runs and once more when it is all done.
  void join(std::chrono::milliseconds every, const std::function<void()>& tick) {
    {
      std::unique_lock lock(m_);
      for (bool more = true; more;) {
        more = !cv_.wait_for(lock, every, [&] { return running_ == 0; });
        lock.unlock();
        tick();
        lock.lock();
      }
    }
    join();
  }

 private:
  void run() {
    work_();
    std::lock_guard lock(m_);
    --running_;
    cv_.notify_all();
  }

  std::function<void()> work_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::string notStarted_;
  std::vector<std::thread> threads_;  // last: joined before the members the threads use go
};

// Runs work on the calling thread and on up to n - 1 more, and returns when every one has returned.
template <class F>
void onThreads(size_t n, const F& work) {
  WorkerThreads others(n > 1 ? n - 1 : 0, std::cref(work));
  work();
}

// The first error of work shared out over threads, and the sign for the workers to stop. The error of an item is
// ranked by the item's number, so the earliest item's error is kept whichever thread met it first; an error of no
// item ranks with item 0. Of errors of one rank the first to arrive is kept.
class FirstError {
 public:
  void put(Error e) { put(0, std::move(e)); }
  void put(size_t item, Error e) {
    std::lock_guard lock(m_);
    if (item >= first_.load(std::memory_order_relaxed)) return;
    error_ = std::move(e);
    first_.store(item, std::memory_order_release);
  }

  // An error is kept: workers that take items in no particular order stop taking them.
  bool failed() const { return first_.load(std::memory_order_acquire) != kNone; }
  // Whether the item could still change which error is kept: only one before the earliest failed item can.
  bool needs(size_t item) const { return item < first_.load(std::memory_order_acquire); }

  // The error kept, if any.
  Result<> result() const {
    std::lock_guard lock(m_);
    if (error_) return fail(*error_);
    return {};
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  mutable std::mutex m_;
  std::optional<Error> error_;
  std::atomic<size_t> first_ = kNone;
};

}  // namespace tarv
