// The console reporter: live progress and status lines, the final report, for people or for the launcher.
#include "main/output.h"

#include "base/unicode.h"
#include "platform/console.h"

namespace tarv {

namespace {

constexpr auto kThrottle = std::chrono::milliseconds(100);

std::string_view labelOf(std::string_view phase) {
  for (const auto& [p, label] : phaseLabels)
    if (p == phase) return label;
  return {};
}

}  // namespace

output::output(bool machineMode) : machine(machineMode), stdoutWriter(writeStdout), stderrWriter(writeStderr) {}

std::unique_ptr<output> newOutput(bool machine) { return std::make_unique<output>(machine); }

std::string oneLine(std::string_view text) {
  // A launcher may split lines the Unicode way: every character that some line splitter ends a line at (C0
  // controls, NEL, the line and paragraph separators) becomes one blank. Text that is not UTF-8 cannot be split
  // reliably either, so an invalid byte becomes U+FFFD.
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = decodeUTF8(text.substr(i));
    if (r < 0x20 || r == 0x85 || r == 0x2028 || r == 0x2029)
      s += ' ';
    else if (r == kInvalidRune)
      appendUTF8(s, 0xFFFD);
    else
      s.append(text.substr(i, n));
    i += n;
  }
  return s;
}

void output::progress(std::string_view ph, int64_t done, int64_t total) {
  std::lock_guard lock(mu);
  auto t = now();
  if (ph == phase && done < total && t - last < kThrottle) return;
  last = t;
  phase = std::string(ph);
  if (machine) {
    stdoutWriter(format("P %s %d %d\n", ph, done, total));
    return;
  }
  std::string mb;
  if (ph != "apply") mb = format("  %.0f / %.0f МБ", double(done) / 1048576, double(total) / 1048576);
  double pct = total <= 0 ? 100 : double(done) * 100 / double(total);
  std::string line = format("\r  %s: %5.1f%%%s   ", labelOf(ph), pct, mb);
  // A finished phase keeps its line on screen.
  if (done >= total) line += '\n';
  stdoutWriter(line);
}

void output::status(std::string_view message) {
  std::lock_guard lock(mu);
  if (machine)
    stdoutWriter("S " + oneLine(message) + "\n");
  else
    stdoutWriter(std::string(message) + "\n");
}

void output::done(const Manifest& m) {
  if (machine)
    stdoutWriter(format("OK %d\n", m.Build));
  else
    stdoutWriter(format("Готово: сборка %d (%s)\n", m.Build, m.Created));
}

void output::offline(const Error& err) {
  if (machine)
    stdoutWriter(format("OFFLINE %s\n", oneLine(err.message())));
  else
    stdoutWriter(format("%v\nЗапускаю то, что уже стоит.\n", err));
}

int output::fail(const Error& err) {
  if (machine)
    stdoutWriter(format("E %s\n", oneLine(err.message())));
  else
    stderrWriter(format("Ошибка: %v\n", err));
  return 1;
}

}  // namespace tarv
