// The loopback test store on raw POSIX sockets: a thread per connection, keep-alive, Range and injected faults.
#include "support/test_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/release_fixture.h"

namespace tarv::test {
namespace {

// Serves bodies from memory or from a directory over HTTP on the loopback address, with one thread
// per accepted connection. Each thread loops over reading a request head, parsing it, logging it
// and sending a response, until the client or a response ends the connection. A response first
// takes any fault due for the path, then looks up the body and sends it whole, in part or spoilt.
// Bodies, faults, log and counters are shared under one mutex. At shutdown a byte in the wake pipe
// ends every wait, so that all threads finish and can be joined.
std::string standardReason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Requested Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status " + std::to_string(code);
  }
}

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decodes %XX escapes; returns false for a malformed escape.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two characters must follow the sign: in "%41" i + 2 is 2 and the size is 3, so it passes,
    // while "%4" fails. Checking both digits first also keeps std::stoi from throwing.
    if (i + 2 >= in.size() || !isxdigit((unsigned char)in[i + 1]) || !isxdigit((unsigned char)in[i + 2])) return false;
    out += char(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return true;
}

// What a response body is made of: bytes in memory or a file read when sent.
struct Source {
  // Null means that the body is in file. Sharing ownership keeps the bytes alive during a send
  // even if the test replaces or removes the entry meanwhile.
  std::shared_ptr<const std::string> mem;
  std::string file;
  uint64_t size = 0;
  std::string etag;          // changes whenever the body does
  std::string lastModified;  // empty unless the store sends it
};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of a time in seconds since the epoch.
std::string httpDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

// The state and threads behind a TestStore. The descriptors and the port are set before the
// acceptor thread starts and stay unchanged until all threads are joined, so they are read without
// a lock.
struct TestStore::Impl {
  int listenFd = -1;
  int wakeRead = -1, wakeWrite = -1;  // written once on shutdown; stays readable for every waiting thread
  int port = 0;
  std::atomic<bool> stopping{false};

  // Guards the fields from bodies to logFile. It is not held while a response is being sent, so a
  // slow or stalled client does not block the others.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const std::string>> bodies;
  std::map<std::string, Fault> faults;
  std::vector<Request> log;
  std::string dir;
  bool lastModified = false;
  size_t accepted = 0;
  size_t sending = 0;  // responses under way
  std::FILE* logFile = nullptr;
  // Request times count from here; a steady clock keeps them in order when the system time
  // changes.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::thread acceptor;
  // Guards threads, which the acceptor fills and the destructor takes over.
  std::mutex threadsMu;
  std::vector<std::thread> threads;

  // Waits until fd has one of events; false when the store is stopping or the wait failed.
  bool waitFor(int fd, short events) {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {wakeRead, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake pipe is checked before fd, so a store that is stopping gives up even when fd is
      // ready too.
      if (n < 0 || p[1].revents) return false;
      // An error or hang-up on fd also counts as ready; the caller's next call on the socket then
      // reports it.
      if (p[0].revents) return true;
    }
  }

  // Sends all of data or returns false. The socket does not block, so a full send buffer shows up
  // as EAGAIN and leads to waitFor, where shutdown can interrupt a client that has stopped
  // reading. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal
  // that would end the test program.
  bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd, POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Waits ms milliseconds; false when the store is stopping.
  bool pause(int ms) {
    pollfd p{wakeRead, POLLIN, 0};
    // The end time is fixed once and the remainder computed again on each round, so a wait
    // interrupted by a signal does not grow longer.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      int n = ::poll(&p, 1, int(left.count()));
      // The wake pipe is the only descriptor polled, so any event means shutdown.
      if (n > 0) return false;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // Sends len bytes of src from offset off; with a trickle, in pieces each after a pause.
  bool sendBody(int fd, const Source& src, uint64_t off, uint64_t len, const Fault* trickle) {
    if (!trickle || trickle->trickleMs <= 0) return sendBody(fd, src, off, len);
    // A piece size of 0 is raised to 1 so that the loop advances. With len 10 and pieces of 4 it
    // sends 4, 4 and 2 bytes, with the pause before each one.
    for (uint64_t piece = std::max<size_t>(trickle->tricklePiece, 1); len > 0; off += piece, len -= piece) {
      piece = std::min<uint64_t>(piece, len);
      if (!pause(trickle->trickleMs) || !sendBody(fd, src, off, piece)) return false;
    }
    return true;
  }

  // Sends len bytes of src from offset off.
  bool sendBody(int fd, const Source& src, uint64_t off, uint64_t len) {
    if (src.mem) return sendAll(fd, std::string_view(*src.mem).substr(off, len));
    int f = ::open(src.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    std::vector<char> buf(1 << 16);
    bool ok = true;
    while (ok && len > 0) {
      ssize_t n = ::pread(f, buf.data(), std::min<uint64_t>(buf.size(), len), off_t(off));
      // The file ended early or could not be read. Failing makes the caller end the connection
      // instead of continuing on it with bytes missing.
      if (n <= 0) {
        ok = false;
        break;
      }
      ok = sendAll(fd, std::string_view(buf.data(), size_t(n)));
      off += uint64_t(n);
      len -= uint64_t(n);
    }
    ::close(f);
    return ok;
  }

  // Gives a copy of the body for responses that compress or alter it. A file that cannot be opened
  // or read gives an empty string, and a short read cuts the result to the bytes that arrived.
  std::string wholeBody(const Source& src) {
    if (src.mem) return *src.mem;
    std::string out(src.size, '\0');
    int f = ::open(src.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return {};
    ssize_t n = ::pread(f, out.data(), out.size(), 0);
    ::close(f);
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
  }

  // Finds the body of a path: memory first, then the served directory.
  bool lookup(const std::string& path, Source& src) {
    std::lock_guard lock(mu);
    if (auto it = bodies.find(path); it != bodies.end()) {
      src.mem = it->second;
      src.size = it->second->size();
      // The tag depends only on the content, so putting the same bytes again keeps it. The letters
      // m and f keep tags of memory bodies and of files apart.
      size_t h = std::hash<std::string_view>{}(*src.mem);
      src.etag = "\"m" + std::to_string(h) + "\"";
      // Some second of the years 2020 to 2023, chosen by the body.
      if (lastModified) src.lastModified = httpDate(time_t(1'577'836'800 + h % 126'230'400));
      return true;
    }
    // Paths in memory are matched exactly as requested; percent escapes are decoded only for the
    // directory.
    if (dir.empty()) return false;
    std::string decoded;
    if (!percentDecode(path, decoded) || decoded.empty() || decoded[0] != '/') return false;
    // Checks each segment after decoding, so an escaped ".." is found as well. "/a/../b" is seen
    // as "a" and then "..", which is refused, while a name such as "..a" passes.
    for (size_t pos = 0; pos != std::string::npos;) {
      size_t next = decoded.find('/', pos + 1);
      std::string_view seg =
          std::string_view(decoded).substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
      if (seg == "..") return false;
      pos = next;
    }
    struct stat st;
    std::string file = dir + decoded;
    // Directories and other special files count as not found.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    src.file = file;
    src.size = uint64_t(st.st_size);
    // Size and modification time down to nanoseconds stand for the content, which spares reading
    // the file for each request.
    src.etag = "\"f" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + "\"";
    if (lastModified) src.lastModified = httpDate(st.st_mtim.tv_sec);
    return true;
  }

  // Takes the fault for a path if one is due, counting down its uses.
  bool takeFault(const std::string& path, bool ranged, Fault& f) {
    std::lock_guard lock(mu);
    auto it = faults.find(path);
    // A fault meant for ranges stays armed, with its count untouched, when a request without a
    // range comes by.
    if (it == faults.end() || (it->second.onlyRanges && !ranged)) return false;
    f = it->second;
    // The copy in f was taken before the entry may be erased. With times 2 the first use leaves 1
    // and the second removes the fault; a negative count never runs out.
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return true;
  }

  void acceptLoop() {
    for (;;) {
      if (!waitFor(listenFd, POLLIN)) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // A client may have gone between the poll and the accept, so a failure just leads back to
      // waiting.
      if (fd < 0) continue;
      // Sends small writes at once; the head and the body go out in separate calls and would
      // otherwise risk a delay between them.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      size_t connection;
      {
        std::lock_guard lock(mu);
        // Connections are numbered from 1 in the order they were accepted.
        connection = ++accepted;
      }
      std::lock_guard lock(threadsMu);
      // The thread closes the socket itself once serve returns, so serve can return from anywhere
      // without cleaning up.
      threads.emplace_back([this, fd, connection] {
        serve(fd, connection);
        ::close(fd);
      });
    }
  }

  // Reads one request head into head, keeping bytes after it in buf; false when the connection ends.
  bool readHead(int fd, std::string& buf, std::string& head) {
    for (;;) {
      if (size_t end = buf.find("\r\n\r\n"); end != std::string::npos) {
        // Keeps the line feed pair that ends the last header line, because serve looks for one
        // after each line. The blank line is dropped, and what follows it stays in buf as a
        // request body or the next request.
        head = buf.substr(0, end + 2);
        buf.erase(0, end + 4);
        return true;
      }
      // A head still unfinished after more than 65,536 bytes ends the connection.
      if (buf.size() > (1 << 16)) return false;
      char tmp[8192];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd, POLLIN)) return false;
        continue;
      }
      return false;
    }
  }

  // Waits until the store stops or the client closes the connection, discarding what it sends.
  void stallUntilEnd(int fd) {
    for (;;) {
      if (!waitFor(fd, POLLIN)) return;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      // Zero means that the client closed its side; an interrupted or premature read goes back to
      // waiting.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
  }

  void serve(int fd, size_t connection) {
    // buf outlives each round because one read may bring the start of the next request along with
    // the current one.
    std::string buf, head;
    while (!stopping && readHead(fd, buf, head)) {
      Request req;
      req.connection = connection;
      size_t lineEnd = head.find("\r\n");
      std::string_view line = std::string_view(head).substr(0, lineEnd);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      // Two separate spaces are required: "GET /a HTTP/1.1" has them at 3 and 6, which makes the
      // target "/a". Anything else ends the connection without an answer.
      if (sp1 == std::string_view::npos || sp2 == sp1) return;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view version = line.substr(sp2 + 1);
      for (size_t pos = lineEnd + 2; pos < head.size();) {
        size_t end = head.find("\r\n", pos);
        std::string_view h = std::string_view(head).substr(pos, end - pos);
        pos = end + 2;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        // Names are stored in lower case, as the lookups below expect; a repeated header keeps its
        // last value.
        req.headers[lowerASCII(std::string(trim(h.substr(0, colon))))] = std::string(trim(h.substr(colon + 1)));
      }
      // A proxy request names the whole URL; the path starts after the authority.
      std::string_view path = req.target;
      if (size_t scheme = path.find("://"); scheme != std::string_view::npos && path[0] != '/') {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      }
      // The query stays in target only, so "/a?x=1" finds the bodies, faults and counts of "/a".
      req.path = std::string(path.substr(0, path.find('?')));
      if (auto it = req.headers.find("range"); it != req.headers.end()) req.range = it->second;
      // Request bodies are not used; skip any that was sent.
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        size_t want = std::strtoull(it->second.c_str(), nullptr, 10);
        while (buf.size() < want) {
          char tmp[8192];
          ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
          if (n > 0)
            buf.append(tmp, size_t(n));
          else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waitFor(fd, POLLIN)) return;
          } else
            return;
        }
        // Left in buf, these bytes would be read as the next request head. Bytes beyond the body
        // stay, as they belong to that next request.
        buf.erase(0, want);
      }
      // HTTP/1.1 connections persist unless the client says close; for other versions it must ask
      // for keep-alive.
      bool keepAlive = version == "HTTP/1.1";
      if (auto it = req.headers.find("connection"); it != req.headers.end()) {
        std::string c = lowerASCII(it->second);
        if (c == "close") keepAlive = false;
        if (c == "keep-alive") keepAlive = true;
      }
      {
        std::lock_guard lock(mu);
        req.ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        req.inflight = ++sending;
        // Logged before the response goes out, so a test that has received an answer finds its
        // request in the log. inflight counts this request too, so a lone one has 1.
        log.push_back(req);
        if (logFile) {
          auto inm = req.headers.find("if-none-match"), ims = req.headers.find("if-modified-since");
          std::fprintf(logFile, "%lld %zu %zu %s %s %s %s %s\n", req.ms, req.connection, req.inflight,
                       req.method.c_str(), req.path.c_str(), req.range.empty() ? "-" : req.range.c_str(),
                       inm == req.headers.end() ? "-" : inm->second.c_str(),
                       ims == req.headers.end() ? "-" : ims->second.c_str());
          // Flushed per request, so whoever reads the file while the store runs sees whole lines.
          std::fflush(logFile);
        }
      }
      bool more = respond(fd, req, keepAlive);
      {
        std::lock_guard lock(mu);
        // Runs whether or not the response succeeded; an early return before it would leave
        // inflight too high for all later requests.
        sending--;
      }
      if (!more) return;
    }
  }

  // Sends one response; false when the connection must end.
  bool respond(int fd, const Request& req, bool keepAlive) {
    Fault f;
    // The fault is taken before anything else is decided, so one of its uses is spent even if the
    // answer turns out to be 404 or 416.
    bool faulty = takeFault(req.path, !req.range.empty(), f);
    bool head = req.method == "HEAD";
    // Sends a short text response. HEAD gets the same headers, including the length of the body,
    // but not the body itself.
    auto simple = [&](int code, const std::string& reason, const std::string& extra) {
      std::string body = std::to_string(code) + " " + reason + "\n";
      std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + extra +
                        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                        (keepAlive ? "" : "Connection: close\r\n") + "\r\n" + (head ? "" : body);
      return sendAll(fd, out) && keepAlive;
    };
    // Comes before the method check and the lookup, so a status can be injected for any method and
    // for a path that has no body.
    if (faulty && f.status != 0) {
      std::string extra = f.location.empty() ? "" : "Location: " + f.location + "\r\n";
      return simple(f.status, f.reason.empty() ? standardReason(f.status) : f.reason, extra);
    }
    if (req.method != "GET" && !head) return simple(501, standardReason(501), "");
    Source src;
    if (!lookup(req.path, src)) return simple(404, standardReason(404), "");

    int code = 200;
    uint64_t off = 0, len = src.size;
    std::string extra = "ETag: " + src.etag + "\r\n";
    if (!src.lastModified.empty()) extra += "Last-Modified: " + src.lastModified + "\r\n";
    // A request that names the current ETag is answered "not modified", without a body.
    if (auto it = req.headers.find("if-none-match");
        !faulty && req.range.empty() && it != req.headers.end() && it->second.find(src.etag) != std::string::npos) {
      std::string out = "HTTP/1.1 304 Not Modified\r\n" + extra + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
      return sendAll(fd, out) && keepAlive;
    }
    // Answers any range with the whole body labelled as starting at byte 0; off and len keep their
    // initial values. An empty body is left out because size - 1 would wrap.
    if (!req.range.empty() && faulty && f.rangeFromStart && src.size > 0) {
      code = 206;
      extra += "Content-Range: bytes 0-" + std::to_string(src.size - 1) + "/" + std::to_string(src.size) + "\r\n";
    } else if (!req.range.empty() && !(faulty && f.ignoreRange)) {
      // "bytes=N-" or "bytes=N-M"; anything else is ignored as servers do.
      std::string_view r = req.range;
      if (r.starts_with("bytes=") && r.find(',') == std::string_view::npos) {
        r.remove_prefix(6);
        size_t dash = r.find('-');
        std::string first(r.substr(0, dash)), last(dash == std::string_view::npos ? "" : r.substr(dash + 1));
        // Only digits may reach std::stoull. "bytes=-5" has an empty first part, so it is ignored
        // and the whole body is sent; an empty last part is accepted as an open end.
        bool digits = !first.empty() && dash != std::string_view::npos &&
                      std::all_of(first.begin(), first.end(), ::isdigit) &&
                      std::all_of(last.begin(), last.end(), ::isdigit);
        if (digits) {
          uint64_t from = std::stoull(first);
          // For a body of 100 bytes, "bytes=90-" gives 90 to 99 and "bytes=10-500" is cut to 10 to
          // 99, while "bytes=100-" gets 416. For an empty body size - 1 wraps, but from >=
          // src.size then holds and leads to 416 too.
          uint64_t to = last.empty() ? src.size - 1 : std::min<uint64_t>(std::stoull(last), src.size - 1);
          if (from >= src.size || to < from)
            return simple(416, standardReason(416), "Content-Range: bytes */" + std::to_string(src.size) + "\r\n");
          code = 206;
          off = from;
          len = to - from + 1;
          extra += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                   std::to_string(src.size) + "\r\n";
        }
      }
    }
    std::string gz;
    bool gzipped = false;
    // Compresses on the fly only for a whole body and a client that accepts gzip; len becomes the
    // compressed length, which the headers and the cuts below then use.
    if (faulty && f.gzip && code == 200) {
      auto it = req.headers.find("accept-encoding");
      if (it != req.headers.end() && lowerASCII(it->second).find("gzip") != std::string::npos) {
        gz = gzipBytes(wholeBody(src));
        gzipped = true;
        len = gz.size();
        extra += "Content-Encoding: gzip\r\n";
      }
    }
    // Only adds the header and leaves the body bytes as they are stored.
    if (faulty && f.gzipped) extra += "Content-Encoding: gzip\r\n";
    uint64_t send = len;
    bool closeAfter = !keepAlive;
    if (faulty && f.endless) {
      std::string start = "HTTP/1.1 " + std::to_string(code) + " " + standardReason(code) + "\r\n" + extra +
                          "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      // An empty body must stop here: sending nothing succeeds at once, and the loop below would
      // spin until shutdown.
      if (!sendAll(fd, start) || head || len == 0) return false;
      while (!stopping && sendBody(fd, src, off, len)) {
      }
      return false;
    }
    if (faulty && (f.stall || f.shortBody || f.dropAfter < len)) {
      // Content-Length still announces len: with len 100 and dropAfter 40, the client is promised
      // 100 bytes and gets 40. With shortBody the length is left out, so the close looks like the
      // regular end of the body.
      send = std::min<uint64_t>(len, f.dropAfter);
      closeAfter = true;
    }
    if (faulty && code == 206 && (f.longBy > 0 || f.flipFirst)) {
      // Served from memory: the range, a byte of it spoilt or more bytes after it.
      std::string body = wholeBody(src).substr(off, len);
      // Flips the lowest bit of the first byte, so the length stays right and only the content is
      // wrong.
      if (f.flipFirst && !body.empty()) body[0] ^= 1;
      // Content-Length below includes the extra bytes while Content-Range still names the real
      // range: 10 bytes with longBy 3 are sent as 13.
      body += std::string(f.longBy, 'x');
      std::string out = "HTTP/1.1 206 " + standardReason(206) + "\r\n" + extra +
                        "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n" + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
      return sendAll(fd, out) && (head || sendAll(fd, body)) && keepAlive;
    }
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + standardReason(code) + "\r\n" + extra +
                      "Content-Type: application/octet-stream\r\n";
    if (!(faulty && f.shortBody)) out += "Content-Length: " + std::to_string(len) + "\r\n";
    if (closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    if (!sendAll(fd, out)) return false;
    if (head) return !closeAfter;
    bool ok = gzipped ? sendAll(fd, std::string_view(gz).substr(0, send))
                      : sendBody(fd, src, off, send, faulty ? &f : nullptr);
    if (!ok) return false;
    // The connection stays open without further data until the client leaves or the store stops.
    if (faulty && f.stall) stallUntilEnd(fd);
    return !closeAfter;
  }
};

// Port 0 lets the system choose a free port, so several stores can run at once; getsockname then
// tells which one it was.
TestStore::TestStore() : TestStore(0) {}

TestStore::TestStore(int port) : impl_(std::make_unique<Impl>()) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  impl_->wakeRead = pipeFds[0];
  impl_->wakeWrite = pipeFds[1];
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  socklen_t alen = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    // Saved first, because the close calls may overwrite errno.
    int err = errno;
    ::close(fd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw std::runtime_error(std::string("test store listen: ") + std::strerror(err));
  }
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and the wake pipe at once.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

TestStore::~TestStore() {
  // Both signals are needed: the flag stops threads that are between requests, and the byte wakes
  // those waiting in poll.
  impl_->stopping = true;
  char c = 'x';
  (void)!::write(impl_->wakeWrite, &c, 1);
  // The acceptor is joined first, so no thread can be added once the list is taken.
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->threadsMu);
    threads.swap(impl_->threads);
  }
  // Descriptors are closed only after these joins, because the threads poll the wake pipe until
  // they end.
  for (auto& t : threads) t.join();
  ::close(impl_->listenFd);
  ::close(impl_->wakeRead);
  ::close(impl_->wakeWrite);
  if (impl_->logFile) std::fclose(impl_->logFile);
}

std::string TestStore::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int TestStore::port() const { return impl_->port; }

void TestStore::put(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mu);
  // Stores a new string instead of changing the old one, so responses under way finish with the
  // body they began with.
  impl_->bodies[path] = std::make_shared<const std::string>(std::move(body));
}

void TestStore::remove(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->bodies.erase(path);
}

void TestStore::serveDir(const std::string& dir) {
  std::lock_guard lock(impl_->mu);
  // Trailing slashes are dropped because request paths bring their own; a lone "/" is kept. An
  // empty dir turns directory serving off.
  impl_->dir = dir;
  while (impl_->dir.size() > 1 && impl_->dir.back() == '/') impl_->dir.pop_back();
}

void TestStore::sendLastModified() {
  std::lock_guard lock(impl_->mu);
  impl_->lastModified = true;
}

void TestStore::fault(const std::string& path, Fault f) {
  std::lock_guard lock(impl_->mu);
  // A count of 0 disarms the path; any other value replaces the fault set there before.
  if (f.times == 0)
    impl_->faults.erase(path);
  else
    impl_->faults[path] = std::move(f);
}

void TestStore::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void TestStore::logTo(const std::string& file) {
  // Opened before the current log is closed, so a failure throws and leaves that log in use.
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (!f) throw std::runtime_error("test store log " + file + ": " + std::strerror(errno));
  std::lock_guard lock(impl_->mu);
  if (impl_->logFile) std::fclose(impl_->logFile);
  impl_->logFile = f;
}

std::vector<TestStore::Request> TestStore::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

size_t TestStore::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return size_t(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Request& r) { return r.path == path; }));
}

size_t TestStore::connections() const {
  std::lock_guard lock(impl_->mu);
  // Counts connections, not requests, so a test can tell whether a client reused one.
  return impl_->accepted;
}

}  // namespace tarv::test
