// Process entry of tarv-update.
#include "main/run.h"
#include "platform/heap.h"

int main(int argc, char** argv) {
  tarv::tuneHeap();
  return tarv::run(argc, argv);
}
