// While one of these lives, the process cannot start a thread: every new thread's stack would be larger than the
// address space, so pthread_create fails with EAGAIN, root or not.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace tarv::test {

class NoNewThreads {
 public:
  NoNewThreads() {
    EXPECT_EQ(pthread_getattr_default_np(&old_), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    EXPECT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 50), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  ~NoNewThreads() {
    EXPECT_EQ(pthread_setattr_default_np(&old_), 0);
    pthread_attr_destroy(&old_);
  }

 private:
  pthread_attr_t old_;
};

}  // namespace tarv::test
