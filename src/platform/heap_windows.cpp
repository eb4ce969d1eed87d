// Pages given back: reset, then taken out of the working set.
#include <windows.h>

#include <cstdint>

#include "platform/heap.h"

namespace tarv {

void releasePages(void* p, size_t n) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uintptr_t page = info.dwPageSize;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (end <= start) return;
  // The pages stay committed to the block; their contents need not be kept, and unlocking pages that were never
  // locked takes them out of the working set (it reports that they were not locked).
  void* from = reinterpret_cast<void*>(start);
  if (VirtualAlloc(from, end - start, MEM_RESET, PAGE_READWRITE)) (void)VirtualUnlock(from, end - start);
}

}  // namespace tarv
