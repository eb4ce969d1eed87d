// tarv-update-faulty: the test-key updater with faults injected into its file operations, as TARV_FAULT says:
//   kill:N                  the process dies, as by a kill or a power cut, at the Nth directory created, rename
//                           or removal (N from 1);
//   kill:N:OP[:MATCH]       the process dies at the Nth operation OP whose path contains MATCH;
//   fail:OP:N:ERR[:MATCH]   the Nth operation OP (mkdir, rename, remove, write or sync) whose path contains
//                           MATCH fails with ERR (ENOSPC, EIO, EPERM or EACCES), and so does every later one of
//                           that OP and MATCH: a full disk stays full.
// With TARV_FAULT_COUNTS set to a file name, the number of operations of each kind is written there at exit,
// one "OP N" line each: the kill points of the run, and a "matched N" line, the operations that the plan's OP and
// MATCH select.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "main/run.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using tarv::FsChange;

constexpr const char* kOpNames[] = {"mkdir", "rename", "remove", "write", "sync"};

struct Plan {
  bool kill = false;
  int op = -1;
  long long n = 0;
  int code = 0;
  std::string match;
};

Plan plan;
std::atomic<long long> counts[std::size(kOpNames)];
std::atomic<long long> changes{0}, matched{0};

int codeOf(std::string_view name) {
#ifdef _WIN32
  if (name == "ENOSPC") return ERROR_DISK_FULL;
  if (name == "EIO") return ERROR_IO_DEVICE;
  if (name == "EPERM" || name == "EACCES") return ERROR_ACCESS_DENIED;
#else
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EIO") return EIO;
  if (name == "EPERM") return EPERM;
  if (name == "EACCES") return EACCES;
#endif
  return 0;
}

[[noreturn]] void die() {
#ifdef _WIN32
  // Every other thread is stopped first: under Wine, one that is ending on its own while the process terminates
  // itself was seen to crash in the thread library's cleanup, and the process then ended with status 0.
  if (HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0); snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
      if (t.th32OwnerProcessID != GetCurrentProcessId() || t.th32ThreadID == GetCurrentThreadId()) continue;
      if (HANDLE h = OpenThread(THREAD_SUSPEND_RESUME, FALSE, t.th32ThreadID)) {
        SuspendThread(h);
        CloseHandle(h);
      }
    }
    CloseHandle(snap);
  }
  TerminateProcess(GetCurrentProcess(), 137);
#else
  ::kill(::getpid(), SIGKILL);
#endif
  std::abort();
}

int hook(FsChange op, const tarv::Path& p) {
  ++counts[int(op)];
  if (plan.kill && plan.op < 0) {
    if (op != FsChange::mkdir && op != FsChange::rename && op != FsChange::remove) return 0;
    if (++changes == plan.n) die();
    return 0;
  }
  if (int(op) != plan.op) return 0;
  if (!plan.match.empty() && tarv::pathUTF8(p).find(plan.match) == std::string::npos) return 0;
  const long long n = ++matched;
  if (plan.kill) {
    if (n == plan.n) die();
    return 0;
  }
  return n >= plan.n ? plan.code : 0;
}

// Splits "a:b:c" at its colons.
std::string_view field(std::string_view& rest) {
  size_t colon = rest.find(':');
  std::string_view f = rest.substr(0, colon);
  rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  return f;
}

bool parsePlan(std::string_view text) {
  std::string_view kind = field(text);
  auto opOf = [](std::string_view name) {
    for (size_t i = 0; i < std::size(kOpNames); ++i)
      if (name == kOpNames[i]) return int(i);
    return -1;
  };
  if (kind == "kill") {
    plan.kill = true;
    plan.n = std::atoll(std::string(field(text)).c_str());
    if (text.empty()) return plan.n > 0;
    plan.op = opOf(field(text));
    plan.match = std::string(text);
    return plan.n > 0 && plan.op >= 0;
  }
  if (kind != "fail") return false;
  plan.op = opOf(field(text));
  plan.n = std::atoll(std::string(field(text)).c_str());
  plan.code = codeOf(field(text));
  plan.match = std::string(text);
  return plan.op >= 0 && plan.n > 0 && plan.code != 0;
}

void writeCounts() {
  const char* file = std::getenv("TARV_FAULT_COUNTS");
  if (!file) return;
  if (FILE* f = std::fopen(file, "w")) {
    for (size_t i = 0; i < std::size(kOpNames); ++i) std::fprintf(f, "%s %lld\n", kOpNames[i], counts[i].load());
    std::fprintf(f, "matched %lld\n", matched.load());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* spec = std::getenv("TARV_FAULT"); spec && *spec) {
    if (!parsePlan(spec)) {
      std::fprintf(stderr, "TARV_FAULT: cannot read %s\n", spec);
      return 3;
    }
  }
  tarv::setFsFaultHook(hook);
  int status = tarv::run(argc, argv);
  writeCounts();
  return status;
}
