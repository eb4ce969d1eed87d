// The lock file at a store's root that keeps the commands that write a store (build, prune) from running together.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace tarv::publish {

inline constexpr std::string_view kStoreLockName = ".tarv-publish.lock";

// Held from `take` until destroyed. The system lets the lock go when its process ends, however it ends; the file
// stays, and a file nobody holds locks nothing.
class StoreLock {
 public:
  // Locks the store at once or fails: with busyError when another process holds the lock, otherwise with the
  // system's error. The store directory must exist.
  static Result<StoreLock> take(const Path& store);

  StoreLock(StoreLock&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// What a command that finds the lock held says.
Error busyError(const Path& lockFile);

}  // namespace tarv::publish
