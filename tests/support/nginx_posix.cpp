// nginx as a child process: its own prefix and configuration, a free loopback port, stopped with the test.
#include "support/nginx_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace tarv::test {
namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago; nginx may still lose it to another process, so the caller retries.
int freePort() {
  // Binding with sin_port left at 0 makes the kernel choose an unused port, and getsockname reads
  // back which one. Closing the socket releases the port for nginx to bind. Any failure leaves 0,
  // which startOnce takes as having no port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Makes one connection attempt and drops it at once. startOnce calls it repeatedly, so a refused
// connection just means not yet.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A path inside double quotes in nginx's configuration.
std::string confString(const Path& p) {
  std::string out = "\"";
  for (char c : pathUTF8(p)) {
    // A quote or backslash would otherwise end or alter the quoted string: a"b becomes "a\"b" with
    // its outer quotes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Keeps empty fields, so n tabs always give n + 1 fields: "a\t\tb" gives "a", "" and "b".
// accessLog relies on this when it checks the field count.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t p = 0;
  for (;;) {
    size_t t = line.find('\t', p);
    fields.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
    if (t == std::string::npos) return fields;
    p = t + 1;
  }
}

}  // namespace

std::string findProgram(const std::string& name, const std::vector<std::string>& extraDirs) {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  // Empty PATH entries are skipped. For "/bin::/sbin", p goes 0, 5, 6 and then 12, past the size
  // of 11, which ends the loop with "/bin" and "/sbin" collected.
  for (size_t p = 0; p <= rest.size();) {
    size_t c = rest.find(':', p);
    if (c == std::string::npos) c = rest.size();
    if (c > p) dirs.push_back(rest.substr(p, c - p));
    p = c + 1;
  }
  // The extra directories come last, so a program on PATH wins over one found there.
  dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
  for (const auto& d : dirs) {
    std::string candidate = d + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

NginxServer::NginxServer(const Path& root, const NginxOptions& options) : options_(options) {
  std::error_code ec;
  // nginx resolves a relative root against its own prefix, not this process's working directory,
  // so the path is made absolute first.
  root_ = std::filesystem::absolute(root, ec);
  const std::string nginx = findProgram("nginx", {"/usr/sbin", "/usr/local/sbin"});
  if (nginx.empty()) {
    error_ =
        "nginx is not installed (neither on PATH nor in /usr/sbin): install the Debian package nginx "
        "(scripts/bootstrap test does)";
  } else {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tarv-nginx.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
    } else {
      prefix_ = tmpl;
      // Another process may take the chosen port before nginx binds it; a few fresh ports settle that.
      for (int attempt = 0; attempt < 5 && !startOnce(nginx); ++attempt) {
        // error_ includes nginx's error log, where a lost port shows up as this text. Any other
        // cause would recur on a new port, so it ends the attempts.
        if (error_.find("Address already in use") == std::string::npos) break;
      }
    }
  }
  if (!started()) ADD_FAILURE() << "nginx did not start: " << error_;
}

NginxServer::~NginxServer() {
  // nginx must have exited before its directory goes, since it keeps its logs and temporary files
  // there.
  stop();
  if (!prefix_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
}

bool NginxServer::startOnce(const std::string& nginx) {
  error_.clear();
  port_ = freePort();
  if (port_ == 0) {
    error_ = "no free loopback port";
    return false;
  }
  std::error_code ec;
  std::filesystem::remove(prefix_ / "nginx.pid", ec);
  // nginx appends to its error log, so a message left from a lost port would be quoted again and
  // make a different failure look like another lost port.
  std::filesystem::remove(prefix_ / "error.log", ec);
  std::filesystem::remove(prefix_ / "access.log", ec);

  // Relative paths below are nginx's, under the prefix given with -p.
  std::string conf = R"(daemon off;
worker_processes 1;
@USER@pid nginx.pid;
error_log error.log warn;
events { worker_connections 256; }
http {
  log_format tarv '$request_method\t$uri\t$status\t$server_protocol\t$body_bytes_sent\t$request_length\t$bytes_sent';
  access_log access.log tarv;
  client_body_temp_path body;
  proxy_temp_path proxy;
  fastcgi_temp_path fastcgi;
  uwsgi_temp_path uwsgi;
  scgi_temp_path scgi;
  sendfile on;
  types { application/json json; }
  default_type application/octet-stream;
@GZIP@  server {
    listen 127.0.0.1:@PORT@@TLS@;
    root @ROOT@;
    location /channels/ { add_header Cache-Control no-cache; }
@REDIRECTS@  }
}
)";
  std::string user;
  // Workers of a root master would run as nobody, who cannot read the tests' private directories.
  if (::geteuid() == 0)
    if (const passwd* pw = ::getpwuid(0)) user = std::string("user ") + pw->pw_name + ";\n";
  // This lands right after the port, in the middle of the listen directive. It therefore starts
  // with a space and closes that directive itself, and the template's own semicolon ends the
  // ssl_certificate_key line.
  const std::string tls = options_.certFile.empty()
                              ? ""
                              : " ssl http2;\n    ssl_certificate " + confString(options_.certFile) +
                                    ";\n    ssl_certificate_key " + confString(options_.keyFile);
  std::string redirects;
  for (const auto& [from, to] : options_.redirects)
    redirects += "    location = " + confString(from) + " { return 302 " + confString(to) + "; }\n";
  const std::string gzip =
      options_.gzipJSON ? "  gzip on;\n  gzip_types application/json;\n  gzip_min_length 0;\n" : "";
  // Each placeholder stands once in the template. A key that is not found makes replace throw
  // std::out_of_range, so the template and this list must change together.
  for (auto [key, value] : {std::pair<std::string, std::string>{"@USER@", user},
                            {"@GZIP@", gzip},
                            {"@REDIRECTS@", redirects},
                            {"@PORT@", std::to_string(port_)},
                            {"@TLS@", tls},
                            {"@ROOT@", confString(root_)}})
    conf.replace(conf.find(key), key.size(), value);
  const Path confPath = prefix_ / "nginx.conf";
  {
    std::ofstream out(confPath, std::ios::binary | std::ios::trunc);
    out << conf;
    if (!out) {
      error_ = "cannot write " + pathUTF8(confPath);
      return false;
    }
  }

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  const std::string prefixArg = pathUTF8(prefix_) + "/", confArg = pathUTF8(confPath),
                    errArg = pathUTF8(prefix_ / "error.log"), outFile = pathUTF8(prefix_ / "output.log");
  // These pointers refer to the strings above, which must stay alive and unchanged until execv.
  // The -e option sends errors raised before the configuration is read to the same log.
  std::vector<char*> argv = {const_cast<char*>(nginx.c_str()),     const_cast<char*>("-p"),
                             const_cast<char*>(prefixArg.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(confArg.c_str()),   const_cast<char*>("-e"),
                             const_cast<char*>(errArg.c_str()),    nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // nginx ends with the test process even when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal would ever arrive. A changed
    // parent pid reveals that, and the child quits.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // A return equal to pid means the child has ended and is now reaped, so it must not be
    // signalled afterwards. Death by a signal is reported as 128 plus its number, such as 137 for
    // SIGKILL.
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      error_ = nginx + " exited with status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)) +
               ": " + readFile(prefix_ / "output.log") + readFile(prefix_ / "error.log");
      return false;
    }
    // The pid file is written once the port is bound, so a connection then reaches this nginx.
    std::string pidText = readFile(prefix_ / "nginx.pid");
    // With "daemon off" the master is the forked child itself, so the file must hold exactly this
    // pid. An empty or half-written file does not match and is read again on the next round.
    if (!pidText.empty() && std::atoi(pidText.c_str()) == pid && accepts(port_)) {
      // Set only once the server answers, so started() is false and stop() does nothing after any
      // failed attempt.
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  error_ =
      nginx + " did not answer on port " + std::to_string(port_) + " within 10 s: " + readFile(prefix_ / "error.log");
  return false;
}

std::string NginxServer::url() const {
  return std::string(options_.certFile.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void NginxServer::stop() {
  // Makes a second call harmless, as when a test stops the server before the destructor does.
  if (pid_ <= 0) return;
  // SIGTERM is nginx's fast shutdown: the master ends its worker and then itself.
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int st = 0;
  // waitpid returns 0 while nginx still runs; its pid, or -1 on an error, ends the loop.
  while (::waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "nginx did not stop within 10 s";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The pid may be reused once reaped, so it is forgotten here. prefix_ stays, which keeps the
  // logs readable until destruction.
  pid_ = -1;
}

std::vector<NginxLogEntry> NginxServer::accessLog() const {
  std::vector<NginxLogEntry> entries;
  std::istringstream in(readFile(prefix_ / "access.log"));
  for (std::string line; std::getline(in, line);) {
    auto f = splitTabs(line);
    // Seven is the number of variables in the log_format line of startOnce; the two must change
    // together.
    if (f.size() != 7) {
      ADD_FAILURE() << "unexpected access log line: " << line;
      continue;
    }
    // The entry lists protocol before status while the log has status first, hence f[3] ahead of
    // f[2].
    entries.push_back({f[0], f[1], f[3], std::atoi(f[2].c_str()), std::atoll(f[4].c_str()), std::atoll(f[5].c_str()),
                       std::atoll(f[6].c_str())});
  }
  return entries;
}

// Covers only the latest start attempt, because startOnce deletes the earlier log.
std::string NginxServer::errorLog() const { return readFile(prefix_ / "error.log"); }

}  // namespace tarv::test
