// nginx serving a directory on a free loopback port for the end-to-end tests, started and stopped by the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"

namespace tarv::test {

// The full path of a program found on PATH (or in the extra directories), or empty.
std::string findProgram(const std::string& name, const std::vector<std::string>& extraDirs = {});

struct NginxOptions {
  // PEM certificate chain and key: the server speaks TLS with HTTP/2 instead of plain HTTP/1.1.
  std::string certFile, keyFile;
  // Exact request paths answered with 302 Found and the given Location.
  std::vector<std::pair<std::string, std::string>> redirects = {};
  // gzip transfer compression of JSON, as a store configured for it serves manifests (nginx then weakens ETags).
  bool gzipJSON = false;
};

// One request as nginx logged it.
struct NginxLogEntry {
  std::string method, uri, protocol;  // protocol as "$server_protocol": "HTTP/1.1", "HTTP/2.0"
  int status = 0;
  int64_t bodyBytes = 0;
  // The whole exchange on the wire: the request as received, and the response with its headers.
  int64_t requestBytes = 0, sentBytes = 0;
};

// Starts nginx (in the foreground, as this process's child) with its own temporary prefix and configuration,
// serving root read-only on 127.0.0.1, and waits until the port accepts connections. The destructor stops it
// and waits for it to exit. A missing nginx, or one that does not start, fails the current test with the reason.
class NginxServer {
 public:
  explicit NginxServer(const Path& root, const NginxOptions& options = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool started() const { return pid_ > 0; }
  // Why it did not start (empty when it did).
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
  std::string url() const;
  int port() const { return port_; }

  // Stops nginx and waits for its exit; every request it served is in the access log by then.
  void stop();
  // The requests logged so far, in order. Stop the server first to be sure of the last ones.
  std::vector<NginxLogEntry> accessLog() const;
  // nginx's error log, for failure messages.
  std::string errorLog() const;

 private:
  bool startOnce(const std::string& nginx);

  Path root_, prefix_;
  NginxOptions options_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace tarv::test
