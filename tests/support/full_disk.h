// A disk that fills up, for the tests of this process: it goes through the fault hook of the file operations.
#pragma once

#include <atomic>
#include <cerrno>
#include <string>

#include "base/fs.h"

namespace tarv::test {

// From the nth write on (n from 1) to a file whose name ends in suffix, every such write fails with code, as
// on a disk that stays full, until the object goes. One at a time.
class FullDisk {
 public:
  FullDisk(std::string suffix, int n, int code = ENOSPC) {
    suffix_ = std::move(suffix);
    left_ = n - 1;
    code_ = code;
    failed_ = 0;
    setFsFaultHook(hook);
  }
  ~FullDisk() { setFsFaultHook(nullptr); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Writes refused so far.
  int failed() const { return failed_; }

 private:
  static int hook(FsChange op, const Path& p) {
    if (op != FsChange::write || !pathUTF8(p).ends_with(suffix_)) return 0;
    if (left_-- > 0) return 0;
    ++failed_;
    return code_;
  }
  static inline std::string suffix_;
  static inline std::atomic<int> left_{0};
  static inline std::atomic<int> failed_{0};
  static inline int code_ = 0;
};

}  // namespace tarv::test
