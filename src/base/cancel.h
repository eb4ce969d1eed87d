// Cancellation: a context that a parent's cancellation or its own cancel() stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tarv {

class Context {
 public:
  Context() = default;
  // A child: cancelled with its parent, or on its own.
  explicit Context(const Context& parent) : link_(std::in_place, parent.src_.get_token(), Forward{&src_}) {}
  Context(Context&&) = delete;

  void cancel() const { src_.request_stop(); }
  bool cancelled() const { return src_.stop_requested(); }
  std::stop_token token() const { return src_.get_token(); }
  // errCanceled once cancelled, else none.
  Result<> err() const { return cancelled() ? Result<>(fail(errCanceled)) : Result<>(); }

  // Waits for d; returns false at once when the context is or gets cancelled.
  bool sleepFor(std::chrono::nanoseconds d) const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, src_.get_token(), d, [] { return false; }) && !cancelled();
  }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  mutable std::stop_source src_;
  std::optional<std::stop_callback<Forward>> link_;
};

}  // namespace tarv
