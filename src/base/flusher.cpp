#include "base/flusher.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "base/threads.h"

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
  onThreads(std::min(files.size(), size_t(threads_)), work);
  if (error) return fail(*error);
  return {};
}

}  // namespace tarv
