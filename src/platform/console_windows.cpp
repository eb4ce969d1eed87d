// The Windows console: UTF-16 through WriteConsoleW on a console window, the UTF-8 bytes elsewhere; the facts
// that tell a console window of the process's own.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>

#include "base/win32.h"
#include "platform/console.h"

namespace tarv {

namespace {

void writeTo(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    std::wstring w = win32::widen(text);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      // Older consoles refuse very large writes; never split a surrogate pair.
      size_t n = std::min<size_t>(rest.size(), 8192);
      if (n < rest.size() && IS_HIGH_SURROGATE(rest[n - 1])) --n;
      DWORD written = 0;
      if (!WriteConsoleW(h, rest.data(), DWORD(n), &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  // A pipe or a file gets the UTF-8 bytes unchanged.
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), DWORD(std::min<size_t>(text.size(), 1u << 30)), &written, nullptr)) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

consoleFacts probeConsole() {
  consoleFacts f;
  HWND window = GetConsoleWindow();
  f.windowVisible = window != nullptr && IsWindowVisible(window);
  // Only the count matters; a list too short for all the ids still returns it.
  DWORD ids[2];
  f.processes = GetConsoleProcessList(ids, 2);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  f.inputIsConsole = in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
  return f;
}

void waitForEnter() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(in, &mode)) {
    // Keys pressed while the run was working must not close the window before its report is read.
    FlushConsoleInputBuffer(in);
    wchar_t buf[64];
    for (;;) {
      DWORD n = 0;
      if (!ReadConsoleW(in, buf, DWORD(std::size(buf)), &n, nullptr) || n == 0) return;
      if (std::wmemchr(buf, L'\r', n) || std::wmemchr(buf, L'\n', n)) return;
    }
  }
  char c;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0 || c == '\n') return;
  }
}

}  // namespace tarv
