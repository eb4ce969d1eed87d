// The per-thread pool of freed blocks that Sink's operator new and delete draw on.
#include <array>
#include <utility>

#include "base/json.h"
#include "base/thread_data.h"

namespace tarv::json {

namespace {

// Freed sinks of up to kPooled bytes, in classes of 16 bytes, each list linked through its blocks' first word.
constexpr size_t kPoolClass = 16, kPooled = 64;

struct SinkPool {
  std::array<void*, kPooled / kPoolClass> free{};
  ~SinkPool() {
    for (void* head : free)
      while (head) ::operator delete(std::exchange(head, *static_cast<void**>(head)));
  }
};

}  // namespace

void* Sink::operator new(size_t size) {
  if (size > kPooled) return ::operator new(size);
  void*& head = threadData<SinkPool>().free[(size - 1) / kPoolClass];
  if (!head) return ::operator new((size + kPoolClass - 1) / kPoolClass * kPoolClass);
  return std::exchange(head, *static_cast<void**>(head));
}

void Sink::operator delete(void* p, size_t size) {
  if (size > kPooled) return ::operator delete(p);
  void*& head = threadData<SinkPool>().free[(size - 1) / kPoolClass];
  *static_cast<void**>(p) = std::exchange(head, p);
}

}  // namespace tarv::json
