// The libcurl HTTP client against the loopback test store: bodies, statuses, redirects, gzip, ranges, limits, proxies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/http_client.h"
#include "support/test_store.h"

namespace tarv {
namespace {

using test::TestStore;
using namespace std::chrono_literals;

// The generator is seeded by the caller, so equal arguments give equal bytes on every run and a
// failure can be repeated. Each 32-bit draw is cut down to its low byte. The result hardly
// compresses, which keeps the size on the wire close to n.
std::string randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// Reads until a read returns 0, which is the end of the body. A failed read returns only its
// error, so the bytes gathered before it are dropped and a caller can't check a partial body with
// this helper.
Result<std::string> readAll(HttpBody& body, size_t chunk = 64 * 1024) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// A fault with the fields that set() fills in.
template <class F>
TestStore::Fault with(F set) {
  // set() takes the fault by reference, usually as a generic lambda, so fields it doesn't touch
  // keep the defaults of Fault.
  TestStore::Fault f;
  set(f);
  return f;
}

// Builds a fault that answers with a bare status. StatusLines relies on the defaults: an empty
// reason gives the usual phrase (404 becomes "404 Not Found"), and an empty location gives a
// redirect that can't be followed.
TestStore::Fault status(int code, std::string location = "", std::string reason = "") {
  return with([&](auto& f) {
    f.status = code;
    f.location = std::move(location);
    f.reason = std::move(reason);
  });
}

// A socket that listens but never accepts: the kernel completes connections, nobody ever answers.
class SilentServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, and getsockname then reads back which
  // one it was. The checks are EXPECT because the ASSERT macros return from the function, which a
  // constructor doesn't allow.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog is what lets a client's connect succeed without an accept: up to about 16
    // finished connections wait here, so a test gets past connecting and hangs at the next step.
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on which nothing listens.
int closedPort() {
  // Takes a free port from the kernel in the same way as SilentServer, but closes the socket
  // without ever listening, so a connect to the returned port is refused at once instead of
  // hanging.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Clears the proxy variables for a test and puts the old values back afterwards.
class ProxyEnv {
 public:
  // Both spellings are listed because the client reads both. The order matters only in that saved_
  // is filled and read back by the same index.
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
  ProxyEnv() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // The value is copied before unsetenv, since the pointer from getenv may not outlive a
      // change to the environment. nullopt marks a variable that was not set, as distinct from one
      // set to an empty string.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  // Variables that were unset before are removed again, so a value that a test put there itself
  // doesn't leak into the next test.
  ~ProxyEnv() {
    for (size_t i = 0; i < std::size(kNames); i++) {
      if (saved_[i])
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }

 private:
  // Parallel to kNames: entry i holds the old value of kNames[i].
  std::vector<std::optional<std::string>> saved_;
};

// The order of members counts. env comes first, so the proxy variables are gone before the client
// is created and come back only after the client and the store are destroyed. googletest builds a
// new fixture for each test, so request counts, faults and a cancelled ctx don't carry over.
class HttpClientTest : public ::testing::Test {
 protected:
  ProxyEnv env;
  TestStore store;
  std::unique_ptr<HttpClient> client = newHttpClient();
  Context ctx;

  // path is appended to the store's address and so must begin with a slash. All calls share ctx:
  // once a test cancels it, later calls through this helper fail too, and a test that goes on
  // needs its own Context.
  Result<HttpResponse> get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return client->get(ctx, HttpRequest{store.url() + path, std::move(headers)});
  }
};

TEST_F(HttpClientTest, SendsOnlyTheHeadersAskedFor) {
  store.put("/h", "x");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::set<std::string> want;  // header names, lower case
  } cases[] = {
      {{{"Cache-Control", "no-cache"}}, {"host", "cache-control", "accept-encoding"}},
      {{{"Range", "bytes=0-"}}, {"host", "range"}},
  };
  // The two cases differ in accept-encoding: the client adds it by itself to a plain request, but
  // leaves it out when a Range is given. Comparing whole sets also catches any other header the
  // client might add.
  for (const auto& c : cases) {
    auto resp = get("/h", c.headers);
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_TRUE(readAll(*resp->body));
    std::set<std::string> names;
    // Connection management is the transport's own business.
    const auto sent = store.requests().back();
    for (const auto& [name, value] : sent.headers)
      if (name != "connection") names.insert(name);
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(HttpClientTest, StreamsALargeBodyInSmallReads) {
  // Larger than the client's buffer, so the transfer pauses and resumes while the body is read.
  std::string body = randomBytes(3 << 20);
  store.put("/objects/ab/big", body);
  auto resp = get("/objects/ab/big");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->statusLine, "200 OK");
  auto got = readAll(*resp->body, 4096);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), body.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data; the
  // size check above gives the useful number.
  EXPECT_TRUE(*got == body);
  // The end stays the end.
  char c;
  // 99 stands in for an error, so a failed read can't pass for the expected 0.
  EXPECT_EQ(resp->body->read({&c, 1}).value_or(99), 0u);
}

// An HTTP error status is not a failed request: get() succeeds, and the caller has to look at
// status. The body must still be readable to its end, even for a 304, which carries none.
TEST_F(HttpClientTest, StatusLines) {
  struct Case {
    const char* name;
    TestStore::Fault fault;
    int status;
    std::string line;
  } cases[] = {
      {"not found", status(404), 404, "404 Not Found"},
      {"server error", status(500), 500, "500 Internal Server Error"},
      {"own reason", status(503, "", "Slow Down"), 503, "503 Slow Down"},
      {"not modified", status(304), 304, "304 Not Modified"},
      {"redirect without location", status(302), 302, "302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.put("/s", "body");
    store.fault("/s", c.fault);
    auto resp = get("/s");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->statusLine, c.line);
    EXPECT_TRUE(readAll(*resp->body));
  }
  // Nothing was put and no fault was set here, so this 404 is the store's own answer for an
  // unknown path.
  auto missing = get("/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->statusLine, "404 Not Found");
}

// The chain goes from /a to a path on the same store, then to a full URL on another one. The Range
// must survive both hops: from offset 3, "from the other host" leaves "m the other host".
TEST_F(HttpClientTest, FollowsRedirectsToPathsAndOtherHosts) {
  TestStore other;
  other.put("/final", "from the other host");
  store.fault("/a", status(301, "/b"));
  store.fault("/b", status(307, other.url() + "/final"));
  auto resp = get("/a", {{"Range", "bytes=3-"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(readAll(*resp->body).value_or(""), "m the other host");
  EXPECT_EQ(store.count("/a"), 1u);
  EXPECT_EQ(store.count("/b"), 1u);
  // The request's own headers go along on every hop.
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "bytes=3-");
}

TEST_F(HttpClientTest, GivesUpAfterTenRedirects) {
  // A chain of n redirects ending at /end: ten are followed, the eleventh ends the request.
  auto chain = [&](int n) {
    store.put("/end", "end");
    // With n = 10 the chain is /r0 to /r9 and then /end, which takes ten redirects. With n = 11 it
    // is /r0 to /r10, and the step from /r10 to /end is the eleventh.
    for (int i = 0; i < n; i++)
      store.fault("/r" + std::to_string(i),
                  status(302, i + 1 < n ? "/r" + std::to_string(i + 1) : std::string("/end")));
    return get("/r0");
  };
  auto ok = chain(10);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(readAll(*ok->body).value_or(""), "end");

  // Drops the first chain's faults before the longer one is laid over the same paths.
  store.clearFaults();
  auto tooMany = chain(11);
  ASSERT_FALSE(tooMany);
  EXPECT_NE(tooMany.error().message().find("stopped after 10 redirects"), std::string::npos)
      << tooMany.error().message();
  // rfind with position 0 tests for a prefix. The error names /end, the address that was refused,
  // and not /r0, which the caller asked for; the count below shows that /r10 itself was still
  // fetched.
  EXPECT_EQ(tooMany.error().message().rfind("Get \"" + store.url() + "/end\": ", 0), 0u) << tooMany.error().message();
  EXPECT_EQ(store.count("/r10"), 1u);
}

TEST_F(HttpClientTest, TellsHowManyRedirectsItFollowed) {
  TestStore other;
  other.put("/far", "far");
  store.put("/here", "here");
  // /r0 to /r9 lead one to the next and /r9 leads to /here, so starting at /r9 follows one
  // redirect and starting at /r0 follows ten, the most allowed.
  for (int i = 0; i < 10; i++)
    store.fault("/r" + std::to_string(i), status(302, i < 9 ? "/r" + std::to_string(i + 1) : std::string("/here")));
  store.fault("/to-other", status(301, "/hop"));
  store.fault("/hop", status(308, other.url() + "/far"));
  store.fault("/no-location", status(302));
  struct Case {
    const char* path;
    int redirects;
    std::string body;
  } cases[] = {
      {"/here", 0, "here"},
      {"/r9", 1, "here"},
      {"/to-other", 2, "far"},
      {"/r0", 10, "here"},
      {"/no-location", 0, "302 Found\n"},  // not followed: the answer of the address asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = get(c.path);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->redirects, c.redirects);
    // "?" matches none of the expected bodies, so a read error fails the check.
    EXPECT_EQ(readAll(*resp->body).value_or("?"), c.body);
  }
}

TEST_F(HttpClientTest, HeadersOfTheFinalResponse) {
  store.put("/o", "0123456789");
  store.fault("/a", status(302, "/o"));
  // Bytes 4 to 9 of the ten stored are sent, hence "bytes 4-9/10" and a length of 6. A header that
  // is absent reads as an empty string, not as an error.
  auto resp = get("/a", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"Content-Range", "bytes 4-9/10"},
      {"content-range", "bytes 4-9/10"},  // names compare without regard to case
      {"CONTENT-LENGTH", "6"},
      {"Location", ""},  // the redirect's own fields are not the final response's
      {"X-Missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resp->header(c.name), c.want) << c.name;
}

// The idle limit covers three moments: before the first body byte, midway, and while compressed
// data is being decoded. In all three get() has already succeeded and the error comes out of the
// read.
TEST_F(HttpClientTest, StalledBodiesHitTheIdleLimit) {
  HttpClientOptions opts;
  opts.bodyIdleTimeout = 500ms;
  auto quick = newHttpClient(opts);
  std::string body = randomBytes(3 << 20, 9);
  store.put("/o", body);
  struct Case {
    const char* name;
    size_t sentBeforeStall;
    bool gzip;
  } cases[] = {
      {"nothing after the headers", 0, false},
      {"stall in the middle", 100000, false},
      {"stall inside transfer compression", 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.fault("/o", with([&](auto& f) {
                  f.stall = true;
                  f.dropAfter = c.sentBeforeStall;
                  f.gzip = c.gzip;
                }));
    auto resp = quick->get(ctx, {store.url() + "/o", {}});
    ASSERT_TRUE(resp) << resp.error().message();
    auto got = readAll(*resp->body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Get \"" + store.url() + "/o\": no data received for 500 ms");
    // A timeout must not look like a cancellation, because callers tell the two apart with
    // errCanceled.
    EXPECT_FALSE(got.error().is(errCanceled));
  }
  // The limit is on waiting for the peer, not on the whole body: a reader that pauses between reads for longer
  // than the limit, while the transfer is held back, still gets everything.
  store.clearFaults();
  auto resp = quick->get(ctx, {store.url() + "/o", {}});
  ASSERT_TRUE(resp) << resp.error().message();
  std::string got, buf(1 << 16, '\0');
  for (int i = 0;; i++) {
    // Both pauses of 700 ms exceed the 500 ms limit and fall while data is outstanding: before
    // read 20, at most 20 * 64 KiB = 1.25 MiB of the 3 MiB has been taken. A timer that kept
    // running while the reader is away would fail here.
    if (i == 1 || i == 20) std::this_thread::sleep_for(700ms);
    auto n = resp->body->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == body);
}

TEST_F(HttpClientTest, GzipAskedAndUndoneOnlyWithoutRange) {
  std::string body;
  for (int i = 0; i < 200000; i++) body += "line " + std::to_string(i % 977) + "\n";
  store.put("/z", body);
  store.fault("/z", with([](auto& f) { f.gzip = true; }));

  auto whole = get("/z");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  // Reads of 1000 bytes are far smaller than the decoded text, so decoding has to stop and carry
  // on between reads.
  auto got = readAll(*whole->body, 1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == body);
  auto reqs = store.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // operator[] yields an empty string if the header is missing, and the search then fails the
  // check as it should.
  EXPECT_NE(reqs[0].headers["accept-encoding"].find("gzip"), std::string::npos);

  // Range offsets count bytes of the encoded form when a response is compressed, so resuming at
  // byte 10 of the plain text only works if no compression is asked for.
  auto part = get("/z", {{"Range", "bytes=10-"}});
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(readAll(*part->body).value_or("") == body.substr(10));
  reqs = store.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers.count("accept-encoding"), 0u);
}

// gzip data that inflates to n zero bytes, about a thousandth of n.
std::string gzipOfZeros(size_t n) {
  // Zeroed allocator fields make zlib use its default allocator.
  z_stream z{};
  // Adding 16 to the window bits makes deflate write a gzip header and trailer instead of the zlib
  // ones.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string in(1 << 20, '\0'), out, buf(1 << 16, '\0');
  // The test is <= so that n = 0 still gets one pass, which writes a valid empty stream; the break
  // after Z_FINISH is what ends the loop.
  for (size_t done = 0; done <= n;) {
    size_t chunk = std::min(in.size(), n - done);
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(chunk);
    done += chunk;
    // The pass that reaches n also finishes the stream. For 512 MiB that is the 512th chunk of 1
    // MiB, with no empty pass after it.
    int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer means deflate may hold more, so it is called again until space is left
    // over. While finishing, it must go on until Z_STREAM_END, or the trailer would be missing.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      rc = deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

TEST_F(HttpClientTest, TransferCompressionIsUndoneOnlyAsItIsRead) {
  // A small answer that inflates to 512 MiB: decoded as the reader asks, never held whole.
  const size_t inflated = size_t(512) << 20;
  // The stored bytes are gzip data already, so the fault sets gzipped, unlike the test above,
  // which stores plain text and sets gzip.
  store.put("/bomb", gzipOfZeros(inflated));
  store.fault("/bomb", with([](auto& f) { f.gzipped = true; }));
  auto resp = get("/bomb");
  ASSERT_TRUE(resp) << resp.error().message();
  // Filled with ones so that a first read claiming more bytes than it wrote would be caught by the
  // count of zeros below.
  std::string buf(1 << 20, '\x01');
  size_t total = 0;
  for (;;) {
    auto n = resp->body->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    ASSERT_EQ(std::count(buf.begin(), buf.begin() + std::ptrdiff_t(*n), '\0'), std::ptrdiff_t(*n));
    total += *n;
  }
  EXPECT_EQ(total, inflated);
}

TEST_F(HttpClientTest, RangeRequestGetsTheRest) {
  store.put("/o", "0123456789");
  auto resp = get("/o", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->statusLine, "206 Partial Content");
  EXPECT_EQ(readAll(*resp->body).value_or(""), "456789");
  EXPECT_EQ(store.requests().at(0).range, "bytes=4-");
}

TEST_F(HttpClientTest, BrokenBodies) {
  std::string body = randomBytes(100000, 7);
  store.put("/o", body);

  // The connection closes after 1000 of 100000 announced bytes, which must be an error and not a
  // short success. With times = 1 the fault is used up by this request, so a client that silently
  // asked again would get the whole body and fail the test.
  store.fault("/o", with([](auto& f) {
                f.dropAfter = 1000;
                f.times = 1;
              }));
  auto dropped = get("/o");
  ASSERT_TRUE(dropped);
  auto r = readAll(*dropped->body);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errCanceled));
  EXPECT_EQ(r.error().message().rfind("Get \"" + store.url() + "/o\": ", 0), 0u) << r.error().message();

  // Without a length the close is the end: a short body that the client takes as whole.
  store.fault("/o", with([](auto& f) {
                f.dropAfter = 1000;
                f.shortBody = true;
                f.times = 1;
              }));
  auto shortened = get("/o");
  ASSERT_TRUE(shortened);
  auto s = readAll(*shortened->body);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(*s == body.substr(0, 1000));
}

TEST_F(HttpClientTest, CancelEndsAStalledBody) {
  store.put("/o", randomBytes(50000));
  store.fault("/o", with([](auto& f) {
                f.dropAfter = 5;
                f.stall = true;
              }));
  auto resp = get("/o");
  ASSERT_TRUE(resp) << resp.error().message();
  std::string buf(100, '\0');
  size_t got = 0;
  // The five bytes sent before the stall may arrive in pieces. Once all are taken, the next read
  // has nothing to return and must block.
  while (got < 5) {
    auto n = resp->body->read(buf);
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  auto start = std::chrono::steady_clock::now();
  // The cancel comes from another thread while this one is blocked in read(). The jthread joins in
  // its destructor, before the fixture's ctx goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto n = resp->body->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(errCanceled)) << n.error().message();
  // A loose bound that only tells a prompt end from a hang, so a slow machine doesn't fail the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Closing the body of a cancelled transfer is safe, and the client still works.
  resp->body.reset();
  // ctx stays cancelled, so the check that the client still works needs a new Context.
  Context fresh;
  store.clearFaults();
  auto again = client->get(fresh, {store.url() + "/o", {}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(readAll(*again->body));
}

TEST_F(HttpClientTest, CancelEndsARequestWaitingForHeaders) {
  SilentServer silent;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The connection is made, so the request is already waiting for an answer when the cancel
  // arrives.
  auto resp = client->get(ctx, {"http://127.0.0.1:" + std::to_string(silent.port()) + "/x", {}});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(errCanceled)) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // An already cancelled context sends nothing.
  auto late = get("/x");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errCanceled));
  EXPECT_EQ(store.requests().size(), 0u);
}

TEST_F(HttpClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  store.put("/a", "alpha");
  store.put("/b", randomBytes(300000));
  for (int i = 0; i < 3; i++) {
    auto resp = get(i % 2 ? "/a" : "/b");
    ASSERT_TRUE(resp);
    // The body is read to its end because an HTTP/1.1 connection can carry the next request only
    // after the previous response is finished.
    ASSERT_TRUE(readAll(*resp->body));
  }
  for (int i = 0; i < 3; i++) {
    // Each thread is joined before the next starts, so the requests never overlap. A pool kept per
    // thread would open new connections here and break the count of 1.
    std::thread([&] {
      auto resp = get("/a");
      ASSERT_TRUE(resp);
      EXPECT_EQ(readAll(*resp->body).value_or(""), "alpha");
    }).join();
  }
  EXPECT_EQ(store.connections(), 1u);

  // Two open at once need two connections; afterwards both are kept.
  {
    // The second request starts while the first body is unread, so it can't share the first
    // connection. Leaving the block destroys both responses before the next loop.
    auto one = get("/b");
    auto two = get("/b");
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(readAll(*one->body) && readAll(*two->body));
  }
  for (int i = 0; i < 4; i++) {
    auto resp = get("/a");
    ASSERT_TRUE(resp);
    ASSERT_TRUE(readAll(*resp->body));
  }
  EXPECT_EQ(store.connections(), 2u);
  // 3 in the first loop, 3 from threads, 2 open together and 4 at the end make 12 requests over 2
  // connections.
  EXPECT_EQ(store.requests().size(), 12u);
}

TEST_F(HttpClientTest, UnusableURLsAreErrors) {
  // Two entries depend on how the literal is written. "\x01" is split from "b" because b is a hex
  // digit and would join the escape. The entry with a NUL passes its length, 22, since a plain
  // literal would be cut at the NUL.
  const std::string cases[] = {
      "",
      "example.com/game/channels/stable/win.json",
      "localhost:8080/game",
      "ftp://example.com/x",
      "http://exa mple.com/x",
      "http://example.com/a\x01"
      "b",
      std::string("http://example.com/a\0b", 22),
      "http://[::1/x",
      "http:///x",
      "http://example.com:99999999/x",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    auto resp = client->get(ctx, {url, {}});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message().rfind("Get \"", 0), 0u) << resp.error().message();
  }
}

TEST_F(HttpClientTest, TransportErrorsCarryTheURLAndCurlsText) {
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  auto resp = client->get(ctx, {url, {}});
  ASSERT_FALSE(resp);
  const std::string& msg = resp.error().message();
  EXPECT_EQ(msg.rfind("Get \"" + url + "\": ", 0), 0u) << msg;
  // Leaves out the first letter so that both "Connect" and "connect" in curl's message match.
  EXPECT_NE(msg.find("onnect"), std::string::npos) << msg;
  EXPECT_FALSE(resp.error().is(errCanceled));
}

TEST_F(HttpClientTest, SlowPeersHitTheHeaderAndHandshakeLimits) {
  SilentServer silent;
  HttpClientOptions opts;
  opts.responseHeaderTimeout = 300ms;
  opts.tlsHandshakeTimeout = 300ms;
  auto quick = newHttpClient(opts);
  // The same silent port serves both cases. Over http the request goes out and the headers never
  // come; over https the TLS handshake gets no reply, so the other limit applies.
  std::string addr = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://" + addr + "/x", "timeout awaiting response headers"},
      {"https://" + addr + "/x", "TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = quick->get(ctx, {c.url, {}});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "Get \"" + c.url + "\": " + c.want);
    EXPECT_FALSE(resp.error().is(errCanceled));
  }
  // A body that stalls after the headers is not timed by the header limit.
  store.put("/o", "0123456789");
  store.fault("/o", with([](auto& f) {
                f.dropAfter = 2;
                f.stall = true;
              }));
  auto resp = quick->get(ctx, {store.url() + "/o", {}});
  ASSERT_TRUE(resp) << resp.error().message();
  std::jthread canceller([&] {
    // 900 ms is three times the header limit, so had that timer still been running, it would have
    // ended the body first with a timeout instead of errCanceled.
    std::this_thread::sleep_for(900ms);
    ctx.cancel();
  });
  auto body = readAll(*resp->body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(errCanceled)) << body.error().message();
}

TEST(HttpClientProxy, ChosenFromTheEnvironment) {
  TestStore proxy, direct;
  proxy.put("/x", "via proxy");
  direct.put("/x", "direct");
  std::string port = std::to_string(direct.port());
  std::string name = "store.test";
  struct Case {
    const char* name;
    // Variables to set on top of an environment that ProxyEnv has cleared.
    std::vector<std::pair<const char*, std::string>> env;
    std::string host;  // the request's host
    bool proxied;
  } cases[] = {
      {"no proxy set", {}, name, false},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, name, true},
      {"lower case", {{"http_proxy", proxy.url()}}, name, true},
      {"upper case first", {{"HTTP_PROXY", proxy.url()}, {"http_proxy", "http://127.0.0.1:1"}}, name, true},
      {"without scheme", {{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}, name, true},
      {"HTTPS_PROXY is for https", {{"HTTPS_PROXY", proxy.url()}}, name, false},
      {"NO_PROXY name", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "other.test, store.test"}}, name, false},
      {"no_proxy lower case", {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "store.test"}}, name, false},
      {"NO_PROXY with port", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "store.test:" + port}}, name, false},
      {"NO_PROXY other port", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "store.test:1"}}, name, true},
      {"NO_PROXY star", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "*"}}, name, false},
      {"loopback never proxied", {{"HTTP_PROXY", proxy.url()}}, "127.0.0.1", false},
      {"localhost never proxied", {{"HTTP_PROXY", proxy.url()}}, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that one case's variables are gone before the next sets its own.
    // They are set before the client is created.
    ProxyEnv env;
    for (const auto& [k, v] : c.env) ::setenv(k, v.c_str(), 1);
    HttpClientOptions opts;
    // Names resolve to the direct store, so a request that skips the proxy still gets an answer.
    for (const char* host : {"store.test", "localhost"})
      opts.resolve.push_back(std::string(host) + ":" + port + ":127.0.0.1");
    auto client = newHttpClient(opts);
    Context ctx;
    // The proxy store is shared by all cases, so only the growth of its request list counts: one
    // for a proxied case, none for a direct one.
    size_t before = proxy.requests().size();
    std::string url = "http://" + c.host + ":" + port + "/x";
    auto resp = client->get(ctx, {url, {}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(readAll(*resp->body).value_or(""), c.proxied ? "via proxy" : "direct");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), before + (c.proxied ? 1 : 0));
    if (c.proxied) {
      // A proxy is sent the full URL as the request target, not just the path, which shows the
      // client really spoke to it as a proxy.
      EXPECT_EQ(seen.back().target, url);
    }
  }
}

TEST(HttpClientProxy, ChosenAgainForEachRedirect) {
  TestStore proxy, direct;
  std::string port = std::to_string(direct.port());
  // The first host isn't in NO_PROXY and goes to the proxy, which redirects to a host that is. A
  // choice made once for the whole request would send /x to the proxy too.
  proxy.fault("/r", status(302, "http://store.test:" + port + "/x"));
  direct.put("/x", "direct");
  ProxyEnv env;
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("NO_PROXY", "store.test", 1);
  HttpClientOptions opts;
  // Only store.test needs an address, since the client connects to it directly; elsewhere.test is
  // only named to the proxy.
  opts.resolve.push_back("store.test:" + port + ":127.0.0.1");
  auto client = newHttpClient(opts);
  Context ctx;
  auto resp = client->get(ctx, {"http://elsewhere.test/r", {}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(readAll(*resp->body).value_or(""), "direct");
  EXPECT_EQ(proxy.count("/r"), 1u);
  EXPECT_EQ(proxy.count("/x"), 0u);
  EXPECT_EQ(direct.count("/x"), 1u);
}

}  // namespace
}  // namespace tarv
