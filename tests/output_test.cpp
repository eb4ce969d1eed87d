// The console reporter: throttled progress, status lines and final reports in both modes.
#include "main/output.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarv {
namespace {

using std::chrono::milliseconds;
// Cases at a half megabyte step one byte to either side of it, so no tie rule matters: 3 * MiB / 2
// + 1 is 1572865 bytes and prints as 2, while 1000 * MiB + MiB / 2 - 1 is 1049100287 and prints as
// 1000.
constexpr int64_t MiB = 1048576;

// An output writing into strings, on a clock the test moves.
struct Captured {
  std::unique_ptr<output> o;
  std::string out, err;
  // Starts an hour past the clock's zero point, which leaves zero itself to
  // FirstReportOnAFreshClock.
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);

  // The callbacks hold this, so a Captured must stay where it was built: after a move they would
  // still write to the old object's strings and read its clock.
  explicit Captured(bool machine) : o(newOutput(machine)) {
    o->stdoutWriter = [this](std::string_view s) { out += s; };
    o->stderrWriter = [this](std::string_view s) { err += s; };
    o->now = [this] { return t; };
  }
};

struct Report {
  // Counted from the report before even if that one was dropped, whereas throttling counts from
  // the last one written. Steps of 0, 60, 60 and 60 ms put reports at 0, 60, 120 and 180: 60 is
  // dropped, 120 is written, and 180 is dropped, being only 60 ms after 120.
  milliseconds after;  // time since the report before
  std::string phase;
  // Machine mode prints these as given. Human mode divides them by 1048576 except for apply, so 10
  // prints as 0, and a total of -1 rounds to a negative zero, hence "-0".
  int64_t done, total;
};

// Each human line starts with a carriage return to overwrite the one before, and its trailing
// blanks cover up to three characters left from a longer line. The newline comes only when done
// reaches total, judged on the counts and not on the printed percentage: 9999 of 10000 rounds to
// 100.0% but leaves the line open.
TEST(Output, Progress) {
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::string machine, human;
  } cases[] = {
      {"report within 100 ms dropped, finishing report written",
       {{milliseconds(0), "check", 0, 10}, {milliseconds(10), "check", 5, 10}, {milliseconds(0), "check", 10, 10}},
       "P check 0 10\nP check 10 10\n",
       "\r  проверка:   0.0%  0 / 0 МБ   \r  проверка: 100.0%  0 / 0 МБ   \n"},
      {"99 ms is too soon, 100 ms is not",
       {{milliseconds(0), "check", 0, 10}, {milliseconds(99), "check", 4, 10}, {milliseconds(1), "check", 5, 10}},
       "P check 0 10\nP check 5 10\n",
       "\r  проверка:   0.0%  0 / 0 МБ   \r  проверка:  50.0%  0 / 0 МБ   "},
      {"the interval counts from the last report written",
       {{milliseconds(0), "check", 0, 10},
        {milliseconds(60), "check", 1, 10},
        {milliseconds(60), "check", 2, 10},
        {milliseconds(60), "check", 3, 10}},
       "P check 0 10\nP check 2 10\n",
       "\r  проверка:   0.0%  0 / 0 МБ   \r  проверка:  20.0%  0 / 0 МБ   "},
      {"phase change written at once",
       {{milliseconds(0), "check", 10, 10},
        {milliseconds(1), "download", 0, 100},
        {milliseconds(1), "download", 1, 100},
        {milliseconds(1), "apply", 0, 3}},
       "P check 10 10\nP download 0 100\nP apply 0 3\n",
       "\r  проверка: 100.0%  0 / 0 МБ   \n\r  загрузка:   0.0%  0 / 0 МБ   \r  установка:   0.0%   "},
      {"0 of 0 is complete",
       {{milliseconds(0), "check", 0, 0}},
       "P check 0 0\n",
       "\r  проверка: 100.0%  0 / 0 МБ   \n"},
      {"negative total is complete",
       {{milliseconds(0), "download", 0, -1}},
       "P download 0 -1\n",
       "\r  загрузка: 100.0%  0 / -0 МБ   \n"},
      {"download in megabytes",
       {{milliseconds(0), "download", 3 * MiB, 10 * MiB}},
       "P download 3145728 10485760\n",
       "\r  загрузка:  30.0%  3 / 10 МБ   "},
      {"megabytes rounded to whole numbers",
       {{milliseconds(0), "check", 3 * MiB / 2 + 1, 1000 * MiB + MiB / 2 - 1}},
       "P check 1572865 1049100287\n",
       "\r  проверка:   0.1%  2 / 1000 МБ   "},
      {"apply counts files, no megabytes",
       {{milliseconds(0), "apply", 3, 12}},
       "P apply 3 12\n",
       "\r  установка:  25.0%   "},
      {"above 100% printed as computed",
       {{milliseconds(0), "download", 15 * MiB, 10 * MiB}},
       "P download 15728640 10485760\n",
       "\r  загрузка: 150.0%  15 / 10 МБ   \n"},
      {"no running maximum",
       {{milliseconds(0), "download", 8 * MiB, 10 * MiB}, {milliseconds(200), "download", 5 * MiB, 10 * MiB}},
       "P download 8388608 10485760\nP download 5242880 10485760\n",
       "\r  загрузка:  80.0%  8 / 10 МБ   \r  загрузка:  50.0%  5 / 10 МБ   "},
      {"every report at or past the total is written and ends its line",
       {{milliseconds(0), "apply", 2, 2}, {milliseconds(1), "apply", 2, 2}, {milliseconds(1), "apply", 3, 2}},
       "P apply 2 2\nP apply 2 2\nP apply 3 2\n",
       "\r  установка: 100.0%   \n\r  установка: 100.0%   \n\r  установка: 150.0%   \n"},
      {"just below the total rounds to 100.0 and the line stays open",
       {{milliseconds(0), "apply", 9999, 10000}},
       "P apply 9999 10000\n",
       "\r  установка: 100.0%   "},
      {"unknown phase has an empty label",
       {{milliseconds(0), "verify", 1, 4}},
       "P verify 1 4\n",
       "\r  :  25.0%  0 / 0 МБ   "},
      {"a phase returning after another starts afresh",
       {{milliseconds(0), "check", 1, 10}, {milliseconds(1), "apply", 1, 10}, {milliseconds(1), "check", 2, 10}},
       "P check 1 10\nP apply 1 10\nP check 2 10\n",
       "\r  проверка:  10.0%  0 / 0 МБ   \r  установка:  10.0%   \r  проверка:  20.0%  0 / 0 МБ   "},
  };
  for (const auto& c : cases) {
    for (bool machine : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (machine ? " (machine)" : " (human)"));
      // A new output for each case and mode, because the last phase and the time of the last
      // written report carry over from one call to the next.
      Captured cap(machine);
      for (const auto& r : c.reports) {
        cap.t += r.after;
        cap.o->progress(r.phase, r.done, r.total);
      }
      // Comparing the whole text also proves that a dropped report leaves nothing behind, not even
      // a carriage return.
      EXPECT_EQ(cap.out, machine ? c.machine : c.human);
      EXPECT_EQ(cap.err, "");
    }
  }
}

TEST(Output, FirstReportOnAFreshClock) {
  // The first report is written even when the clock reads its earliest value.
  Captured cap(true);
  // If the time of the last report simply began at zero, this report would seem 0 ms late and be
  // dropped.
  cap.t = Clock::time_point{};
  cap.o->progress("check", 0, 10);
  EXPECT_EQ(cap.out, "P check 0 10\n");
}

// Machine mode turns each carriage return and each newline into one blank, so "\r\n" gives two and
// a message stays a single record. Human mode passes breaks through. An empty message still
// produces its line.
TEST(Output, Status) {
  struct Case {
    const char* name;
    std::string message, machine, human;
  } cases[] = {
      {"plain", "Проверка обновлений", "S Проверка обновлений\n", "Проверка обновлений\n"},
      {"line breaks", "a\nb\r\nc\rd", "S a b  c d\n", "a\nb\r\nc\rd\n"},
      {"empty", "", "S \n", "\n"},
  };
  for (const auto& c : cases) {
    for (bool machine : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (machine ? " (machine)" : " (human)"));
      Captured cap(machine);
      cap.o->status(c.message);
      EXPECT_EQ(cap.out, machine ? c.machine : c.human);
      EXPECT_EQ(cap.err, "");
    }
  }
}

TEST(Output, StatusIsNeverThrottled) {
  Captured cap(true);
  cap.o->progress("check", 0, 10);
  cap.o->status("a");
  cap.o->status("b");
  cap.o->progress("check", 1, 10);  // still within 100 ms of the first report
  // The clock never moves here, so the missing "P check 1 10" also shows that a status in between
  // does not let the next report through early.
  EXPECT_EQ(cap.out, "P check 0 10\nS a\nS b\n");
}

// 1 of 10 MB leaves the line without a newline, and status adds none before its text, so the
// message lands right after the three trailing blanks.
TEST(Output, StatusAfterOpenLineContinuesIt) {
  Captured cap(false);
  cap.o->progress("download", MiB, 10 * MiB);
  cap.o->status("Установка");
  EXPECT_EQ(cap.out, "\r  загрузка:  10.0%  1 / 10 МБ   Установка\n");
}

// Only fail changes streams: its text goes to standard output in machine mode and to standard
// error in human mode, and it returns 1 in both.
TEST(Output, FinalReports) {
  Manifest m;
  m.Build = 42;
  m.Created = "2024-05-01 12:00 <тест>";
  // The wrapped error's text takes the place of %w, so it opens the message; the line break inside
  // shows up as two blanks in machine mode only.
  Error offlineErr = errorf("%w: Get \"http://x/\": refused\r\nagain", errOffline);
  Error failErr = errorf("не скачать %s: %w", "Data/a.dat", errCorrupt);

  struct Case {
    const char* name;
    bool machine;
    // The lambdas for reports without a status use the comma operator: the report runs first, then
    // -1 is returned to match the table.
    std::function<int(output&)> report;  // returns the status, -1 where the report has none
    int status;
    std::string out, err;
  } cases[] = {
      {"done, machine", true, [&](output& o) { return o.done(m), -1; }, -1, "OK 42\n", ""},
      {"done, human", false, [&](output& o) { return o.done(m), -1; }, -1,
       "Готово: сборка 42 (2024-05-01 12:00 <тест>)\n", ""},
      {"offline, machine", true, [&](output& o) { return o.offline(offlineErr), -1; }, -1,
       "OFFLINE нет связи с сервером обновлений: Get \"http://x/\": refused  again\n", ""},
      {"offline, human", false, [&](output& o) { return o.offline(offlineErr), -1; }, -1,
       "нет связи с сервером обновлений: Get \"http://x/\": refused\r\nagain\nЗапускаю то, что уже стоит.\n", ""},
      {"fail, machine", true, [&](output& o) { return o.fail(failErr); }, 1,
       "E не скачать Data/a.dat: скачанное не сходится с манифестом\n", ""},
      {"fail, human", false, [&](output& o) { return o.fail(failErr); }, 1, "",
       "Ошибка: не скачать Data/a.dat: скачанное не сходится с манифестом\n"},
      {"fail with line breaks, machine", true, [&](output& o) { return o.fail(Error("a\r\nb\nc")); }, 1, "E a  b c\n",
       ""},
      {"fail with line breaks, human", false, [&](output& o) { return o.fail(Error("a\r\nb\nc")); }, 1, "",
       "Ошибка: a\r\nb\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap(c.machine);
    // This call fills both strings, so it has to come before they are compared.
    EXPECT_EQ(c.report(*cap.o), c.status);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, c.err);
  }
}

// Replacement goes by decoded character, not by byte: U+2028 takes three bytes yet becomes one
// blank. Tabs and control characters such as 0x01 are replaced as well, while 0x7f and the
// no-break space stay.
TEST(Output, OneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb\rc\nd\te", "a  b c d e"},
      {"\n", " "},
      {"без разрывов", "без разрывов"},
      // Whatever a launcher may split at, one blank per character, never a new line.
      {"x\u2028OK 99", "x OK 99"},
      {"x\u2029\u0085\v\f\x1c\x1d\x1e\x01y", "x        y"},
      // 0x85 as the second byte of a Cyrillic letter is no line end; alone it is no UTF-8 at all.
      {"\xd0\x85\xd1\x85", "\xd0\x85\xd1\x85"},
      {"a\x85"
       "b",
       "a\uFFFDb"},
      {"\x7f\u00a0", "\x7f\u00a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want) << c.in;
}

TEST(Output, ConcurrentReportsAreWholeLines) {
  // Workers report at once; every report at the total is written, each as one whole line.
  Captured cap(true);
  // Real time replaces the test clock, but its pace cannot change the result: 7 of 7 is at the
  // total, so throttling does not apply. The string writers take no lock, so the test relies on
  // the output calling them one at a time.
  cap.o->now = [] { return Clock::now(); };
  constexpr int kThreads = 4, kReports = 200;
  {
    // The jthreads join when this block ends, so all writing is over before cap.out is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        for (int j = 0; j < kReports; ++j) {
          cap.o->progress("download", 7, 7);
          cap.o->status("x");
        }
      });
  }
  size_t p = 0, lines = 0;
  while (p < cap.out.size()) {
    size_t nl = cap.out.find('\n', p);
    // Must stop the test: with no newline found, nl + 1 would wrap round to 0 and the loop would
    // start again without end.
    ASSERT_NE(nl, std::string::npos);
    std::string line = cap.out.substr(p, nl - p);
    EXPECT_TRUE(line == "P download 7 7" || line == "S x") << line;
    p = nl + 1;
    ++lines;
  }
  // 2 * 4 * 200 = 1600 lines; a line lost whole would pass the check in the loop and is caught
  // only here.
  EXPECT_EQ(lines, size_t(2 * kThreads * kReports));
}

}  // namespace
}  // namespace tarv
