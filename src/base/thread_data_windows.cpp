// Fiber-local slots, whose callbacks the system runs when a thread ends, independent of the C++ runtime's own
// thread-exit order.
#include <windows.h>

#include "base/thread_data.h"

namespace tarv::detail {

unsigned long newThreadSlot(void (*destroy)(void*)) {
  // The callback's convention is the one of x64 calls, which every function of ours follows.
  return FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
}

void* threadValue(unsigned long slot) { return FlsGetValue(slot); }

void setThreadValue(unsigned long slot, void* value) { FlsSetValue(slot, value); }

}  // namespace tarv::detail
