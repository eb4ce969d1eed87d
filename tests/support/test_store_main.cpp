// tarv-test-store: serves the files of a directory over loopback HTTP for end-to-end scripts until interrupted,
// misbehaving on the paths its command line names and logging every request to a file when asked.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_store.h"

namespace {

const char* kUsage =
    "usage: %s --dir DIR [--port N] [--log FILE] [--last-modified] [--fault PATH=SPEC]...\n"
    "  --log FILE         append a line per request: MS CONNECTION INFLIGHT METHOD PATH RANGE IF-NONE-MATCH\n"
    "                     IF-MODIFIED-SINCE (\"-\" for a header not sent; the last one is the rest of the line)\n"
    "  --last-modified    send Last-Modified with every file (If-None-Match alone decides \"not modified\")\n"
    "  --fault PATH=SPEC  misbehave on requests for PATH (e.g. /objects/ab/abcd...); SPEC is a comma-separated\n"
    "                     list of:\n"
    "    status=N         answer N with a short body instead\n"
    "    location=URL     with status=3xx: the Location header (URL without commas)\n"
    "    drop=N           send the headers and N body bytes, then close the connection\n"
    "    short            with drop=N: announce no length, end the body cleanly after N bytes\n"
    "    stall            with drop=N: after N bytes send nothing more until the client leaves\n"
    "    ignore-range     answer 200 with the whole body to a range request\n"
    "    range-from-start answer a range request 206 with the whole body, labelled \"bytes 0-\"\n"
    "    endless          send the body over and over without a length\n"
    "    trickle=MS       send the body in pieces, each after a pause of MS milliseconds\n"
    "    piece=N          with trickle: pieces of N bytes (default 1024)\n"
    "    times=N          only the next N requests for PATH misbehave (default: all)\n";

bool number(std::string_view s, long long& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Reads "PATH=SPEC" into path and f; false for anything malformed.
bool parseFault(std::string_view arg, std::string& path, tarv::test::TestStore::Fault& f) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0 || arg[0] != '/') return false;
  path = std::string(arg.substr(0, eq));
  std::string_view spec = arg.substr(eq + 1);
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    size_t is = item.find('=');
    std::string_view key = item.substr(0, is);
    if (key == "location" && is != std::string_view::npos && is + 1 < item.size()) {
      f.location = std::string(item.substr(is + 1));
      continue;
    }
    long long v = 0;
    bool hasNumber = is != std::string_view::npos && number(item.substr(is + 1), v);
    if (is != std::string_view::npos && !hasNumber) return false;
    if (key == "status" && hasNumber)
      f.status = int(v);
    else if (key == "drop" && hasNumber)
      f.dropAfter = size_t(v);
    else if (key == "trickle" && hasNumber)
      f.trickleMs = int(v);
    else if (key == "piece" && hasNumber && v > 0)
      f.tricklePiece = size_t(v);
    else if (key == "times" && hasNumber && v > 0)
      f.times = int(v);
    else if (hasNumber)
      return false;
    else if (key == "short")
      f.shortBody = true;
    else if (key == "stall")
      f.stall = true;
    else if (key == "ignore-range")
      f.ignoreRange = true;
    else if (key == "range-from-start")
      f.rangeFromStart = true;
    else if (key == "endless")
      f.endless = true;
    else
      return false;
  }
  // A short or stalled body needs its length.
  return !((f.shortBody || f.stall) && f.dropAfter == size_t(-1));
}

}  // namespace

int main(int argc, char** argv) {
  struct NamedFault {
    std::string path;
    tarv::test::TestStore::Fault fault;
  };
  std::string dir, log;
  bool lastModified = false;
  std::vector<NamedFault> faults;
  int port = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool ok = i + 1 < argc;
    if (ok && a == "--dir")
      dir = argv[++i];
    else if (ok && a == "--port")
      port = std::atoi(argv[++i]);
    else if (ok && a == "--log")
      log = argv[++i];
    else if (a == "--last-modified")
      lastModified = true;
    else if (ok && a == "--fault") {
      NamedFault nf;
      if (!parseFault(argv[++i], nf.path, nf.fault)) {
        std::fprintf(stderr, "tarv-test-store: bad fault %s\n", argv[i]);
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
      }
      faults.push_back(std::move(nf));
    } else {
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  // Block the stop signals before the store's threads start, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    tarv::test::TestStore store(port);
    store.serveDir(dir);
    if (lastModified) store.sendLastModified();
    if (!log.empty()) store.logTo(log);
    for (const NamedFault& nf : faults) store.fault(nf.path, nf.fault);
    std::printf("%s\n", store.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarv-test-store: %s\n", e.what());
    return 1;
  }
  return 0;
}
