// Console output on POSIX systems: the UTF-8 bytes written unbuffered and in full; no console window to hold.
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace tarv {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0)
      text.remove_prefix(size_t(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return;  // a closed pipe or full disk: nothing better to do with console text
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

consoleFacts probeConsole() { return {}; }

void waitForEnter() {
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

}  // namespace tarv
