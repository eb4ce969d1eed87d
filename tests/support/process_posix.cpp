// Child processes for the end-to-end tests: fork, exec, both output pipes drained together, waitpid.
#include "support/process_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

// Runs a program to its end and returns its output and exit status. The environment and argument
// arrays are built before the fork; the child then only redirects its output and execs. The parent
// polls both pipes until each reaches end of file and only then reaps the child. A run past its
// deadline is killed and fails the test, but what it printed so far is still returned.
extern char** environ;

namespace tarv::test {
namespace {

std::string lowerName(const std::string& kv) {
  std::string name = kv.substr(0, kv.find('='));
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The caller's proxy settings are dropped in either letter case, though extra may set them again.
// Other names are compared exactly, and an inherited variable gives way to the one in extra, so
// the child doesn't see both.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = lowerName(kv);
    if (name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy") continue;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == kv.substr(0, kv.find('='));
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Proc runExe(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> env = childEnvironment(options.env);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec rids the child of the original descriptors; the copies dup2 makes on 1 and 2
  // stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  Proc p;
  if (options.whileRunning) options.whileRunning(pid);

  auto deadline = std::chrono::steady_clock::now() + options.deadline;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&p.out, &p.err};
  int open = 2;
  size_t lineStart = 0;  // where the first stdout line not yet passed to onLine begins
  while (open > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << exe << " did not end within " << options.deadline.count() << " s";
      kill(pid, SIGKILL);
      break;
    }
    // Wakes at least every 500 ms, so a silent child still meets the deadline.
    if (poll(fds, 2, 500) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
        // After "ab\ncd", onLine gets "ab" and lineStart becomes 3; "cd" waits for its line feed.
        for (size_t nl; i == 0 && options.onLine && (nl = p.out.find('\n', lineStart)) != std::string::npos;
             lineStart = nl + 1)
          options.onLine(std::string_view(p.out).substr(lineStart, nl - lineStart));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe keeps its index.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return p;
}

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < s.size()) {
    size_t nl = s.find('\n', p);
    if (nl == std::string::npos) {
      // "a\nb" gives "a" and "b<no line feed>", while "a\n" gives just "a".
      lines.push_back(s.substr(p) + "<no line feed>");
      break;
    }
    lines.push_back(s.substr(p, nl - p));
    p = nl + 1;
  }
  return lines;
}

}  // namespace tarv::test
