// A loopback HTTP/1.1 update store for tests: serves bodies from memory, honours Range and If-None-Match (an ETag
// on every body), sends Last-Modified when asked, and misbehaves on request.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarv::test {

class TestStore {
 public:
  // What a path does instead of answering normally; each fault applies to the next `times` requests (-1: all).
  struct Fault {
    int status = 0;                 // answer with this status (and a short body) instead
    std::string reason;             // reason phrase for status (default: the standard one)
    std::string location;           // with a 3xx status: the Location header
    size_t dropAfter = size_t(-1);  // send the headers and this many body bytes, then close the connection
    bool ignoreRange = false;       // answer 200 with the whole body even to a range request
    bool stall = false;             // send the headers and this many (dropAfter) bytes, then wait until stopped
                                    // (or until the client closes the connection)
    bool shortBody = false;         // send no length but only dropAfter bytes, ending the body cleanly by closing
    bool gzip = false;              // a 200 answer to a request accepting gzip is sent with Content-Encoding: gzip
    bool gzipped = false;           // the body is gzip data already: sent as it is with Content-Encoding: gzip
    bool endless = false;           // send no length and the (ranged) body over and over until the client leaves
    bool rangeFromStart = false;    // answer a range request with 206 but the whole body, labelled "bytes 0-"
    int trickleMs = 0;              // send the body in pieces of tricklePiece bytes with this pause before each
    size_t tricklePiece = 1024;
    bool onlyRanges = false;  // the fault applies to requests with a Range header only
    size_t longBy = 0;        // a 206 body runs on this many bytes past its range (Content-Length counts them)
    bool flipFirst = false;   // the first byte of a 206 body is flipped
    int times = -1;
  };
  struct Request {
    std::string path;
    std::string range;                           // the Range header, empty when absent
    std::map<std::string, std::string> headers;  // lowercase names
    std::string method;
    std::string target;     // the request target as sent: an absolute URL when the store is used as a proxy
    long long ms = 0;       // when it arrived, in milliseconds since the store started
    size_t connection = 0;  // the connection it came on, counted from 1 in the order they were accepted
    size_t inflight = 0;    // responses being sent at that moment, this one included
  };

  TestStore();                   // listens on 127.0.0.1, a free port
  explicit TestStore(int port);  // listens on 127.0.0.1:port (0: a free one)
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const;
  void put(const std::string& path, std::string body);
  void remove(const std::string& path);
  // Paths not put in memory are served from the files under dir (streamed, read when requested).
  void serveDir(const std::string& dir);
  // From now on every body also carries Last-Modified: a file's time, for a body in memory a time that changes
  // with it. Only If-None-Match decides "not modified".
  void sendLastModified();
  void fault(const std::string& path, Fault f);
  void clearFaults();
  // Also appends each request to file as it arrives, one line "MS CONNECTION INFLIGHT METHOD PATH RANGE
  // IF-NONE-MATCH IF-MODIFIED-SINCE" (a missing header as "-"; the last one takes the rest of the line, blanks
  // and all), flushed at once so that scripts can read it while the store runs.
  void logTo(const std::string& file);
  std::vector<Request> requests() const;
  size_t count(const std::string& path) const;
  size_t connections() const;  // connections accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarv::test
