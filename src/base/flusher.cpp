#include "base/flusher.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tarv {

void Flusher::add(const Path& p) {
  std::lock_guard lock(m_);
  files_.push_back(p.native());
}

Result<> Flusher::finish() {
  std::vector<Path::string_type> files = std::exchange(files_, {});
  std::atomic<size_t> next{0};
  std::mutex errorMu;
  std::optional<Error> error;
  auto work = [&] {
    for (size_t i; (i = next++) < files.size();)
      if (Result<> st = syncFile(Path(files[i])); !st) {
        std::lock_guard lock(errorMu);
        if (!error) error = st.error();
      }
  };
  // std::thread rather than std::jthread: the standard libraries of every toolchain the code builds with have it.
  std::vector<std::thread> threads;
  const size_t n = std::min(files.size(), size_t(threads_));
  try {
    for (size_t i = 1; i < n; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads flush more slowly but no less surely.
  }
  work();
  for (std::thread& t : threads) t.join();
  if (error) return fail(*error);
  return {};
}

}  // namespace tarv
