// Allocator tuning for glibc: large blocks stay in a heap backed by transparent huge pages.
#include "platform/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#endif

namespace tarv {

void tuneHeap() {
#if defined(__GLIBC__)
  constexpr int kMapThreshold = 256 << 20;  // above any block a run allocates
  constexpr size_t kHeapReserve = size_t(96) << 20;
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kMapThreshold);
  mallopt(M_TOP_PAD, 16 << 20);
  // Grow the heap's address space once and let the kernel back it with huge pages; memory is only taken as
  // it is touched.
  void* block = std::malloc(kHeapReserve);
  if (!block) return;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
  std::free(block);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

}  // namespace tarv
