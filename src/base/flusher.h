// Putting many files on disk at once, in the background.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace tarv {

// Flushes files on threads of its own while the caller goes on writing others. A flush waits on the disk, not on
// the processor, and a disk serves the flushes that wait together with one cache flush: one flush after another
// costs a round trip to the disk per file, many at once cost little more than one sync of them all.
class Flusher {
 public:
  explicit Flusher(int threads = 32) : threads_(threads < 1 ? 1 : threads) {}
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() { (void)finish(); }

  // Queues a file that has been written and closed; the threads start with the first one. Safe to call from
  // several threads at once.
  void add(Path p);
  // Waits until every file queued is on disk; the first error met, if any. Called once nothing is being added.
  Result<> finish();

 private:
  void work();

  const int threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Path> queue_;
  std::optional<Error> error_;
  bool closed_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace tarv
