#include "base/flusher.h"

#include <system_error>
#include <utility>

namespace tarv {

void Flusher::add(Path p) {
  std::lock_guard lock(m_);
  queue_.push_back(std::move(p));
  // Started under the lock, as files may be added from several threads at once; they wait for it to be let go.
  if (workers_.empty()) {
    try {
      for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads flush more slowly but no less surely; without any, finish flushes on the caller's.
    }
  }
  cv_.notify_one();
}

void Flusher::work() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return;
    Path p = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Result<> st = syncFile(p);
    lock.lock();
    if (!st && !error_) error_ = st.error();
  }
}

Result<> Flusher::finish() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
  workers_.clear();  // joins: the threads leave once the queue is empty
  // Whatever no thread could take is flushed here.
  for (; !queue_.empty(); queue_.pop_front())
    if (Result<> st = syncFile(queue_.front()); !st && !error_) error_ = st.error();
  closed_ = false;
  if (error_) return fail(*std::exchange(error_, std::nullopt));
  return {};
}

}  // namespace tarv
