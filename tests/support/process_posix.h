// Runs a program as a child process for the end-to-end tests: output through pipes, exit status, a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::test {

struct Proc {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct RunOptions {
  // Called with the child's pid before its output is read (to signal it, or to watch it).
  std::function<void(pid_t)> whileRunning = {};
  // The child is killed, and the test fails, when it has not ended by then.
  std::chrono::seconds deadline{60};
  // Environment entries added to (or replacing) the inherited ones, "NAME=value".
  std::vector<std::string> env = {};
  // Called with each line of the child's standard output, without its line feed, as soon as it arrives; the child
  // is not reaped before the call returns, so its pid may still be signalled.
  std::function<void(std::string_view)> onLine = {};
};

// Runs exe with args and waits for it. The proxy variables are left out of its environment so that loopback
// requests go straight to the test's store.
Proc runExe(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options = {});

// The lines of a program's output without their line feeds; a last line without one is marked
// "<no line feed>", which the protocol checks then reject.
std::vector<std::string> linesOf(const std::string& s);

}  // namespace tarv::test
