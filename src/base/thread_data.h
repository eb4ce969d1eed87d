// Data of the calling thread, made on first use and destroyed when the thread ends.
#pragma once

namespace tarv {

#ifdef _WIN32
namespace detail {
// A fiber-local slot whose value destroy receives when a thread that set one ends.
unsigned long newThreadSlot(void (*destroy)(void*));
void* threadValue(unsigned long slot);
void setThreadValue(unsigned long slot, void* value);
}  // namespace detail
#endif

// The calling thread's T. On Windows it hangs off a fiber-local slot rather than being a thread_local: mingw-w64
// releases a thread_local's storage before the object's destructor runs at thread exit, and the destructor then
// works on freed memory (a heap corrupted now and then when a worker thread ends).
template <class T>
T& threadData() {
#ifdef _WIN32
  static const unsigned long slot = detail::newThreadSlot([](void* p) { delete static_cast<T*>(p); });
  auto* v = static_cast<T*>(detail::threadValue(slot));
  if (!v) {
    v = new T();
    detail::setThreadValue(slot, v);
  }
  return *v;
#else
  thread_local T v;
  return v;
#endif
}

}  // namespace tarv
