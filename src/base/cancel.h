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
  Context(Context&&) = delete;

  // A new context that this one's cancellation cancels too, and that can be cancelled on its own.
  Context child() const { return Context(src_.get_token()); }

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
  explicit Context(std::stop_token parent) : link_(std::in_place, std::move(parent), Forward{&src_}) {}

  mutable std::stop_source src_;
  std::optional<std::stop_callback<Forward>> link_;
};

}  // namespace tarv
