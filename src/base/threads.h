// Work shared out over several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace tarv {

// Runs work on the calling thread and on up to n - 1 more, and returns when every one has returned. A thread that
// cannot be started leaves its share to the others, so work claims its items itself (from an atomic counter).
// std::thread rather than std::jthread: the standard libraries of every toolchain the code builds with have it.
template <class F>
void onThreads(size_t n, const F& work) {
  std::vector<std::thread> threads;
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (std::thread& t : threads) t.join();
    }
  } joinAll{threads};
  try {
    for (size_t i = 1; i < n; ++i) threads.emplace_back(std::cref(work));
  } catch (const std::system_error&) {
    // Fewer threads only take longer.
  }
  work();
}

}  // namespace tarv
