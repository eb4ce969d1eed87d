// Writing text to standard output and standard error (UTF-16 on a Windows console, bytes elsewhere), and what
// the process can tell about the console it runs in.
#pragma once

#include <string_view>

namespace tarv {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The console as this process finds it; a double click in Explorer gives a visible window of its own, with no
// other process attached and standard input reading from it.
struct consoleFacts {
  bool windowVisible = false;   // the console has a window on screen
  unsigned processes = 0;       // processes attached to the console, this one included
  bool inputIsConsole = false;  // standard input reads from that console
};

// The facts of this process's console; on POSIX there is no console window, so all are false.
consoleFacts probeConsole();

// True when the console window closes with this run and nothing else shows its text afterwards, so a person
// needs the window held open; a launcher (machine mode) or a console that someone else opened never waits.
inline bool waitsBeforeClosing(const consoleFacts& f, bool machine) {
  return !machine && f.windowVisible && f.processes == 1 && f.inputIsConsole;
}

// Blocks until Enter is pressed (a line feed read from standard input) or the input ends.
void waitForEnter();

}  // namespace tarv
