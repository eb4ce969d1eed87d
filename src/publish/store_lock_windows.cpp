// The store lock on Windows: the lock file held open without sharing, which the system closes when the process ends.
#include <windows.h>

#include "base/win32.h"
#include "publish/store_lock.h"

namespace tarv::publish {

Result<StoreLock> StoreLock::take(const Path& store) {
  const Path file = store / std::string(kStoreLockName);
  // No sharing: while this handle exists every other open of the file fails, in any process. A link at the name is
  // opened itself, never followed.
  HANDLE h = CreateFileW(win32::sysPath(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return fail(busyError(file));
    return fail(win32::fileError("open", file, err));
  }
  return StoreLock(reinterpret_cast<intptr_t>(h));
}

StoreLock::~StoreLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace tarv::publish
