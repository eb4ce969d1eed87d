// Process-wide tuning of the memory allocator, done once at the start of main.
#pragma once

namespace tarv {

// A run builds and drops several texts and tables of megabytes (the manifest, its envelope, the hash cache).
// Where the allocator would map each large block afresh and return it on free, every block faults its pages
// in one by one, which on virtual machines costs more than the parsing that touches them; this keeps large
// blocks and freed memory in the heap for reuse. Does nothing where there is nothing to tune.
void tuneHeap();

}  // namespace tarv
