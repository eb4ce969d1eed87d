#include "base/flusher.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/threads.h"

namespace tarv {

void Flusher::add(const Path& p) {
  // Split where the name begins, so that the two put back together are the path exactly as it was given.
  const Path::string_type& whole = p.native();
  const size_t nameLength = p.filename().native().size();
  Path::string_type dir = whole.substr(0, whole.size() - nameLength);
  const auto name = whole.end() - std::ptrdiff_t(nameLength);
  std::lock_guard lock(m_);
  auto [it, added] = dirIndex_.try_emplace(std::move(dir), uint32_t(dirs_.size()));
  if (added) dirs_.push_back(it->first);
  files_.push_back({it->second, uint32_t(nameLength), names_.size()});
  names_.insert(names_.end(), name, whole.end());
}

Result<> syncFiles(size_t n, const std::function<Path(size_t)>& pathAt, int threads) {
  std::atomic<size_t> next{0};
  FirstError error;  // by arrival; the others are flushed all the same
  auto work = [&] {
    for (size_t i; (i = next++) < n;)
      if (Result<> st = syncFile(pathAt(i)); !st) error.put(st.error());
  };
  onThreads(std::min(n, size_t(std::max(threads, 1))), work);
  return error.result();
}

Result<> Flusher::finish() {
  std::vector<noted> files = std::exchange(files_, {});
  std::deque<Path::value_type> names = std::exchange(names_, {});
  std::vector<Path::string_type> dirs = std::exchange(dirs_, {});
  dirIndex_.clear();
  return syncFiles(
      files.size(),
      [&](size_t i) {
        const noted& f = files[i];
        const auto name = names.begin() + std::ptrdiff_t(f.at);
        return Path(dirs[f.dir] + Path::string_type(name, name + f.length));
      },
      threads_);
}

}  // namespace tarv
