// Process entry of tarv-update.
#include "main/run.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// A run builds and drops several texts and tables of megabytes (the manifest, its envelope, the hash cache).
// By default glibc maps each large block afresh and returns it on free, so every block faults its pages in
// one by one, and on virtual machines a page fault costs more than the parsing that touches the page.
// Keep large blocks and freed memory in the heap for reuse, and let the kernel back the heap with huge
// pages: the address space is reserved here, memory is only taken as it is touched.
void tuneHeap() {
  constexpr int kMapThreshold = 256 << 20;  // above any block a run allocates
  constexpr size_t kHeapReserve = size_t(96) << 20;
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kMapThreshold);
  mallopt(M_TOP_PAD, 16 << 20);
  void* block = std::malloc(kHeapReserve);
  if (!block) return;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
  std::free(block);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace
#else
namespace {
void tuneHeap() {}
}  // namespace
#endif

int main(int argc, char** argv) {
  tuneHeap();
  return tarv::run(argc, argv);
}
