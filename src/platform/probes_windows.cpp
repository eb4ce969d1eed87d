// The instance lock and the running-game probe on Windows, both through file-sharing rules.
#include <windows.h>

#include "base/win32.h"
#include "platform/probes.h"

namespace tarv {

Result<std::function<void()>> lockDir(const Path& lockFile) {
  // No sharing: while this handle exists every other open of the file fails, in any process.
  HANDLE h = CreateFileW(win32::sysPath(lockFile).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return fail(errLockBusy);
    return fail(lockFileError(lockFile, win32::errorText(err)));
  }
  return std::function<void()>([h] { CloseHandle(h); });
}

std::string gameRunning(const Path& root) {
  // A running executable is mapped by the system, which refuses to open it for writing.
  Path exe = root / L"engine" / L"openmw.exe";
  HANDLE h = CreateFileW(win32::sysPath(exe).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return {};
  }
  if (GetLastError() == ERROR_SHARING_VIOLATION) return "engine\\openmw.exe";
  return {};  // missing, read-only or otherwise unopenable: not running
}

}  // namespace tarv
