// Memory given back to the system while the block that holds it stays allocated.
#pragma once

#include <cstddef>

namespace tarv {

// The n bytes at p, part of a block the caller holds, are no longer needed: the pages that lie wholly inside them
// go back to the system while the block stays allocated. What those bytes hold afterwards is undefined until the
// caller writes them again; the bytes of the partial pages at either end are kept.
void releasePages(void* p, size_t n);

}  // namespace tarv
