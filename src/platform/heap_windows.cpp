// Allocator tuning on Windows: the process heap's low-fragmentation front end needs none.
#include "platform/heap.h"

namespace tarv {

void tuneHeap() {}

}  // namespace tarv
