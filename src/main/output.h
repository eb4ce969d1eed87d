// The console reporter: live progress and status lines, the final report, for people or for the launcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "manifest/manifest.h"

namespace tarv {

// Labels of the progress phases in human mode; a phase missing here shows an empty label.
inline constexpr std::pair<std::string_view, std::string_view> phaseLabels[] = {
    {"check", "проверка"},
    {"download", "загрузка"},
    {"apply", "установка"},
};

using Clock = std::chrono::steady_clock;
using TextWriter = std::function<void(std::string_view)>;

class output {
 public:
  explicit output(bool machineMode);

  const bool machine;

  // Reports that done of total units of phase are complete; at most one report per 100 ms
  // and phase is written unless it is the first of its phase or done has reached total.
  void progress(std::string_view phase, int64_t done, int64_t total);
  // Reports a status message; never throttled.
  void status(std::string_view message);

  // Final reports, written once after the run has ended (no worker is left to race with).
  void done(const Manifest& m);
  void offline(const Error& err);
  int fail(const Error& err);  // always 1

  // Where the text goes and which clock the throttle reads; tests replace them.
  TextWriter stdoutWriter;
  TextWriter stderrWriter;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  std::mutex mu;
  Clock::time_point last{};  // when the last progress report was written
  std::string phase;         // phase of the last progress report written
};

std::unique_ptr<output> newOutput(bool machine);

// The text on one line for the launcher: every character that any common line splitter ends a line at
// (C0 controls, U+0085, U+2028, U+2029) replaced by one blank, invalid UTF-8 by U+FFFD.
std::string oneLine(std::string_view text);

}  // namespace tarv
