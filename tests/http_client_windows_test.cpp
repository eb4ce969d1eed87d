// The WinHTTP client against a scripted loopback server on Winsock: status lines, bodies, gzip, redirects,
// timeouts, proxies, cancellation and connection reuse. What Wine's WinHTTP lacks is skipped there.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h must come first.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/winhttp_error.h"
#include "support/release_fixture.h"

namespace tarv {
namespace {

// Wine exports wine_get_version from its ntdll.dll and Windows does not, so finding the symbol
// tells the two apart. ntdll is loaded in every process, which is why a module handle is enough
// and no library has to be loaded.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A loopback HTTP server whose answers a test scripts: the handler gets each request head and returns the
// bytes to send; with `hold` the connection then stays open, silent, until the server is destroyed.
class ScriptedServer {
 public:
  // serve() acts on the fields in a fixed order: bytes, then the pause and `more`, then hold, then
  // close. `more` goes out only when pauseMs is above zero, and hold wins if both hold and close
  // are set. With neither set the connection goes back to waiting for the next request, which is
  // what lets a client reuse it.
  struct Reply {
    std::string bytes;
    bool hold = false;
    int pauseMs = 0;  // after `bytes`, wait this long and send `more`
    std::string more;
    bool close = false;  // close the connection after sending
  };
  using Handler = std::function<Reply(const std::string& head)>;
  static Reply send(std::string bytes) {
    Reply r;
    r.bytes = std::move(bytes);
    return r;
  }
  static Reply hold(std::string bytes) {
    Reply r = send(std::move(bytes));
    r.hold = true;
    return r;
  }
  static Reply sendAndClose(std::string bytes) {
    Reply r = send(std::move(bytes));
    r.close = true;
    return r;
  }
  // The connection stays usable after `more`, so the two parts have to add up to the
  // Content-Length that the first part announces.
  static Reply sendPausing(std::string bytes, int pauseMs, std::string more) {
    Reply r = send(std::move(bytes));
    r.pauseMs = pauseMs;
    r.more = std::move(more);
    return r;
  }

  // The handler runs on the connections' own threads and outside mu_, so several calls may
  // overlap. Whatever it captures by reference has to outlive the server, and a test may change it
  // only while no request is in flight.
  explicit ScriptedServer(Handler h) : handler_(std::move(h)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port is left at zero, so the system picks a free one at bind and servers alive at the
    // same time don't collide. getsockname below reads back the number that url() hands out.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 64);
    int len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: acceptLoop uses listen_, and by the constructor's body the members declared
    // after acceptor_, such as mu_ and open_, are constructed too.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Closing the listening socket ends the blocked accept, and joining the
  // acceptor means open_ and threads_ can no longer grow. Shutting the connections down then wakes
  // threads waiting in recv. The sockets are closed last, after the joins, so that no thread is
  // left using a handle whose number the system may give out again.
  ~ScriptedServer() {
    stopping_ = true;
    closesocket(listen_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (SOCKET s : open_) shutdown(s, SD_BOTH);
    }
    // Joined without mu_: a connection thread takes that lock to record a request head, so holding
    // it here could deadlock.
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mu_);
    for (SOCKET s : open_) closesocket(s);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, since connection threads may be appending. The heads
  // stand in the order in which they were fully received, across connections.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Counts connections accepted since the start, not those still alive: a socket stays in open_
  // until the destructor, even when its thread has finished. The reuse test depends on this.
  int connections() const {
    std::lock_guard lock(mu_);
    return int(open_.size());
  }

 private:
  void acceptLoop() {
    for (;;) {
      SOCKET s = accept(listen_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      std::lock_guard lock(mu_);
      // A connection can be accepted just as the server stops. It is not in open_ yet, so the
      // destructor would not close it, and it is closed here without starting a thread.
      if (stopping_) {
        closesocket(s);
        return;
      }
      // Short receive waits, so that a connection kept alive by the client notices the server stopping.
      DWORD waitMs = 100;
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs), sizeof waitMs);
      // The socket is recorded under the same lock that starts its thread, so a later shutdown
      // pass over open_ finds every socket that has a thread.
      open_.push_back(s);
      threads_.emplace_back([this, s] { serve(s); });
    }
  }

  // Receives into tmp; 0 when the peer closed, the connection failed or the server is stopping.
  int receive(SOCKET s, char* tmp, int size) {
    while (!stopping_) {
      int n = recv(s, tmp, size, 0);
      if (n > 0) return n;
      // A receive that merely timed out goes round the loop and looks at stopping_ again. Any
      // other error counts as the end of the connection, the same as an orderly close.
      if (n == 0 || WSAGetLastError() != WSAETIMEDOUT) return 0;
    }
    return 0;
  }

  // Handles one connection, request after request, until the peer leaves, a send fails or the
  // reply says to hold or close. A head ends at the first blank line and no request body is read,
  // so this suits requests without one, such as the GETs sent here.
  void serve(SOCKET s) {
    std::string buf;
    for (;;) {
      size_t end;
      // buf outlives a single request: bytes received past the end of one head are the start of
      // the next, and are searched before anything more is received.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        int n = receive(s, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, size_t(n));
      }
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a test that has seen a reply is sure to find its
        // request in heads().
        heads_.push_back(head);
      }
      Reply r = handler_(head);
      if (!sendAll(s, r.bytes)) return;
      if (r.pauseMs > 0) {
        Sleep(DWORD(r.pauseMs));
        if (!sendAll(s, r.more)) return;
      }
      if (r.hold) {
        char tmp[256];
        // Whatever the client sends meanwhile is thrown away. The loop ends when the client closes
        // or the server stops, so a held connection does not block the destructor.
        while (receive(s, tmp, sizeof tmp) > 0) {
        }
        return;
      }
      if (r.close) {
        // Ends the sending side alone: the client gets the bytes already sent and then the end of
        // the stream. The handle itself remains in open_ for the destructor to close.
        shutdown(s, SD_SEND);
        return;
      }
    }
  }

  // send may accept just part of the data, so the rest is offered again until nothing is left.
  // Empty data succeeds without a call, which is how hold("") leaves a client with no answer at
  // all.
  static bool sendAll(SOCKET s, std::string_view data) {
    while (!data.empty()) {
      int n = ::send(s, data.data(), int(data.size()), 0);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }

  Handler handler_;
  SOCKET listen_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards open_ and heads_, and is mutable because the const accessors lock it as well.
  mutable std::mutex mu_;
  std::vector<SOCKET> open_;
  std::vector<std::thread> threads_;
  std::vector<std::string> heads_;
};

// Each line in extra must bring its own "\r\n", because the blank line that ends the head follows
// it directly. Content-Length counts bytes, not characters: "hello, мир" in UTF-8 is 7 + 6 = 13.
std::string response(int code, std::string_view reason, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// A read of zero bytes is the end of the body. On an error the part already read is dropped, so a
// body cut short can't pass for a complete one.
Result<std::string> readAll(HttpBody& b) {
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = b.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Looks the name up without regard to case, and gives an empty string when the header is absent,
// which tests use to assert that it was not sent. Lowering byte by byte keeps the length, so a
// position found in the lowered copy is valid in the original, whose value keeps its case.
std::string headerOf(const std::string& head, std::string_view name) {
  std::string lower = head;
  for (char& c : lower) c = char(std::tolower((unsigned char)c));
  // The leading line break ties the match to the start of a header line, so "Range" is not found
  // inside "X-Range:".
  std::string key = "\r\n" + std::string(name) + ":";
  for (char& c : key) c = char(std::tolower((unsigned char)c));
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size(), end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

TEST(HttpClientWinHttp, StatusLineBodyAndHeaders) {
  ScriptedServer srv([](const std::string& head) {
    // The space after the path makes this an exact match: "/missing/more" or "/missing?x" would
    // not fit.
    if (head.starts_with("GET /missing ")) return ScriptedServer::send(response(404, "Nope", "gone"));
    if (head.starts_with("GET /teapot ")) return ScriptedServer::send(response(418, "I'm a teapot", ""));
    return ScriptedServer::send(response(200, "OK", "hello, мир"));
  });
  auto client = newHttpClient();
  Context ctx;

  auto ok = client->get(ctx, {srv.url("/a?b=c"), {{"X-Test", "1"}}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->statusLine, "200 OK");
  auto body = readAll(*ok->body);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "hello, мир");

  // An error status is still a response: get succeeds, and the caller has to look at status. The
  // reason phrase comes through as the server wrote it.
  auto missing = client->get(ctx, {srv.url("/missing"), {}});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->statusLine, "404 Nope");

  auto heads = srv.heads();
  ASSERT_GE(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /a?b=c HTTP/1.1\r\n")) << heads[0];
  EXPECT_EQ(headerOf(heads[0], "X-Test"), "1");
  EXPECT_EQ(headerOf(heads[0], "Accept-Encoding"), "gzip");
  EXPECT_EQ(headerOf(heads[0], "Cookie"), "");
}

TEST(HttpClientWinHttp, GzipUndoneOnlyWhenAskedFor) {
  std::string content(200000, 'x');
  // Since 31 % 26 is 5, the text steps five letters at a time (a, f, k, p...) and repeats every 26
  // bytes. It compresses well, so the encoded and decoded bodies can't be mistaken for each other.
  for (size_t i = 0; i < content.size(); i++) content[i] = char('a' + i * 31 % 26);
  std::string z = test::gzipBytes(content);
  ScriptedServer srv(
      [&](const std::string&) { return ScriptedServer::send(response(200, "OK", z, "Content-Encoding: gzip\r\n")); });
  auto client = newHttpClient();
  Context ctx;

  auto plain = client->get(ctx, {srv.url("/obj"), {}});
  ASSERT_TRUE(plain) << plain.error().message();
  auto decoded = readAll(*plain->body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, content);

  // With a range nothing is asked for, so nothing is undone.
  auto ranged = client->get(ctx, {srv.url("/obj"), {{"Range", "bytes=0-"}}});
  ASSERT_TRUE(ranged) << ranged.error().message();
  auto raw = readAll(*ranged->body);
  ASSERT_TRUE(raw) << raw.error().message();
  // The server labels this reply as gzip too, yet the compressed bytes arrive untouched. Offsets
  // in a range count bytes of the encoded object, so decoding would break a caller that resumes by
  // offset.
  EXPECT_EQ(*raw, z);
  auto heads = srv.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(headerOf(heads[1], "Accept-Encoding"), "");
  EXPECT_EQ(headerOf(heads[1], "Range"), "bytes=0-");
}

TEST(HttpClientWinHttp, BodyCutShortIsAnError) {
  ScriptedServer srv([](const std::string&) {
    // Ten bytes of the hundred promised. The headers are complete, so get succeeds and the failure
    // shows up while the body is read.
    return ScriptedServer::sendAndClose("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  auto client = newHttpClient();
  Context ctx;
  auto resp = client->get(ctx, {srv.url("/short"), {}});
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = readAll(*resp->body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message().starts_with("Get \"" + srv.url("/short") + "\": ")) << body.error().message();
}

TEST(HttpClientWinHttp, RedirectsFollowedUpToTen) {
  ScriptedServer srv([](const std::string& head) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    size_t at = head.find("/hop/");
    // Skips the five characters of "/hop/". atoi then stops at the space before "HTTP/1.1", so
    // "/hop/10 HTTP/1.1" gives 10.
    int n = std::atoi(head.c_str() + at + 5);
    if (n == 0) return ScriptedServer::send(response(200, "OK", "arrived"));
    return ScriptedServer::send(response(302, "Found", "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
  });
  auto client = newHttpClient();
  Context ctx;
  auto ten = client->get(ctx, {srv.url("/hop/10"), {}});
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  auto body = readAll(*ten->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "arrived");

  // From /hop/11 the tenth redirect leads to /hop/1, whose own redirect would be the eleventh. The
  // error names /hop/0, the address refused, rather than the one first asked for, and the count
  // below confirms that it was not requested a second time.
  auto eleven = client->get(ctx, {srv.url("/hop/11"), {}});
  ASSERT_FALSE(eleven) << "status " << eleven->status;
  EXPECT_EQ(eleven.error().message(), "Get \"" + srv.url("/hop/0") + "\": stopped after 10 redirects");
  auto heads = srv.heads();
  EXPECT_EQ(
      std::count_if(heads.begin(), heads.end(), [](const std::string& h) { return h.starts_with("GET /hop/0 "); }), 1)
      << "only the first chain arrives";
}

TEST(HttpClientWinHttp, TellsHowManyRedirectsItFollowed) {
  // Declared before srv, whose handler uses it: locals are destroyed in reverse order, so srv has
  // joined its threads before this server goes away.
  ScriptedServer other([](const std::string&) { return ScriptedServer::send(response(200, "OK", "far")); });
  ScriptedServer srv([&](const std::string& head) {
    // /hop/N redirects to /hop/N-1, /hop/0 answers; /away goes to the other server, /stay has no Location.
    if (head.starts_with("GET /away "))
      return ScriptedServer::send(response(307, "Temporary Redirect", "", "Location: " + other.url("/x") + "\r\n"));
    // With no Location there is nowhere to go, so the 302 itself is the final response: its body
    // is readable and the count stays 0.
    if (head.starts_with("GET /stay ")) return ScriptedServer::send(response(302, "Found", "stay"));
    int n = std::atoi(head.c_str() + head.find("/hop/") + 5);
    if (n == 0) return ScriptedServer::send(response(200, "OK", "arrived"));
    return ScriptedServer::send(response(302, "Found", "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
  });
  // The count is of redirects followed, not requests made: /hop/10 takes eleven requests and
  // reports 10.
  struct Case {
    std::string url;
    int redirects;
    std::string body;
  } cases[] = {
      {srv.url("/hop/0"), 0, "arrived"}, {srv.url("/hop/1"), 1, "arrived"}, {srv.url("/hop/10"), 10, "arrived"},
      {srv.url("/away"), 1, "far"},      {srv.url("/stay"), 0, "stay"},
  };
  auto client = newHttpClient();
  Context ctx;
  for (const auto& c : cases) {
    auto resp = client->get(ctx, {c.url, {}});
    ASSERT_TRUE(resp) << c.url << ": " << resp.error().message();
    EXPECT_EQ(resp->redirects, c.redirects) << c.url;
    auto body = readAll(*resp->body);
    ASSERT_TRUE(body) << c.url;
    EXPECT_EQ(*body, c.body) << c.url;
  }
}

TEST(HttpClientWinHttp, RedirectTargetsResolvedAgainstTheHop) {
  std::string location;
  ScriptedServer srv([&](const std::string& head) {
    if (head.starts_with("GET /a/b/c "))
      return ScriptedServer::send(response(302, "Found", "", "Location: " + location + "\r\n"));
    // The request line is echoed as the body, so the test sees the exact path and query the client
    // worked out.
    return ScriptedServer::send(response(200, "OK", head.substr(0, head.find("\r\n"))));
  });
  const std::string authority = "127.0.0.1:" + std::to_string(srv.port());
  // Relative targets are resolved against the directory of /a/b/c, which is /a/b/. So "d" becomes
  // /a/b/d, while "../x?q=1" climbs to /a/ and gives /a/x?q=1. A target starting with "//" keeps
  // the scheme and replaces the host and port.
  struct Case {
    std::string location, want;
  } cases[] = {
      {"../x?q=1", "GET /a/x?q=1 HTTP/1.1"},
      {"d", "GET /a/b/d HTTP/1.1"},
      {"/root", "GET /root HTTP/1.1"},
      {"//" + authority + "/other", "GET /other HTTP/1.1"},
      {"http://" + authority + "/full", "GET /full HTTP/1.1"},
  };
  auto client = newHttpClient();
  Context ctx;
  for (const auto& c : cases) {
    // The handler reads this string through a reference. Changing it here does not race, because
    // the previous reply has been read to its end and the next request has not been sent.
    location = c.location;
    auto resp = client->get(ctx, {srv.url("/a/b/c"), {}});
    ASSERT_TRUE(resp) << c.location << ": " << resp.error().message();
    auto body = readAll(*resp->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.want) << c.location;
  }
}

TEST(HttpClientWinHttp, SendsOnlyTheHeadersAskedFor) {
  ScriptedServer srv([](const std::string&) { return ScriptedServer::send(response(200, "OK", "x")); });
  auto client = newHttpClient();
  Context ctx;
  // The sets are compared whole, so a header added by WinHTTP itself, such as User-Agent, would
  // fail the test. Accept-Encoding is expected just in the case without a Range.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::set<std::string> want;  // header names, lower case
  } cases[] = {
      {{{"Cache-Control", "no-cache"}}, {"host", "cache-control", "accept-encoding"}},
      {{{"Range", "bytes=5-"}}, {"host", "range"}},
  };
  for (const auto& c : cases) {
    auto resp = client->get(ctx, {srv.url("/h"), c.headers});
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_TRUE(readAll(*resp->body));
    std::string head = srv.heads().back();
    std::set<std::string> names;
    // pos stands on the line break before each header line, so starting at the first one skips the
    // request line. The blank line yields an empty name, which is dropped, and the bound on pos +
    // 2 then ends the loop.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      pos = end;
      std::string name = line.substr(0, line.find(':'));
      for (char& ch : name) ch = char(std::tolower((unsigned char)ch));
      // Connection management is the transport's own business.
      if (!name.empty() && name != "connection") names.insert(name);
    }
    EXPECT_EQ(names, c.want) << head;
  }
}

TEST(HttpClientWinHttp, ProxyOtherThanHttpIsRefusedByName) {
  struct Case {
    const char* variable;
    std::string proxy, url, want;
  } cases[] = {
      {"HTTPS_PROXY", "socks5://127.0.0.1:1080", "https://store.example/x", "HTTPS_PROXY со схемой socks5://"},
      {"HTTPS_PROXY", "https://proxy.example", "https://store.example/x", "HTTPS_PROXY со схемой https://"},
      {"HTTP_PROXY", "socks5h://proxy.example:1080", "http://store.example/x", "HTTP_PROXY со схемой socks5h://"},
  };
  for (const auto& c : cases) {
    // The variable is set just while the client is created, so the refusal shows that the proxy
    // settings are taken at that moment and not at each request. Setting it to an empty string
    // removes it from the environment, and doing so before the assertions keeps a failed one from
    // leaking it into later tests.
    _putenv_s(c.variable, c.proxy.c_str());
    auto client = newHttpClient();
    _putenv_s(c.variable, "");
    Context ctx;
    auto resp = client->get(ctx, {c.url, {}});
    ASSERT_FALSE(resp) << c.proxy;
    EXPECT_EQ(resp.error().message(), "Get \"" + c.url + "\": прокси из " + c.want +
                                          " не поддерживается: сборка для Windows работает только с прокси http://");
    EXPECT_FALSE(resp.error().is(errCanceled));
  }
}

TEST(HttpClientWinHttp, EachRedirectHopChoosesItsProxy) {
  // The first hop is loopback, never proxied; the second goes to another host, where the proxy variables
  // apply again: a SOCKS proxy is refused there unless NO_PROXY names the host.
  ScriptedServer srv([](const std::string&) {
    return ScriptedServer::send(response(302, "Found", "", "Location: http://far.invalid/o\r\n"));
  });
  struct Case {
    const char* noProxy;
    bool refused;
  } cases[] = {{"", true}, {"far.invalid", false}};
  for (const auto& c : cases) {
    _putenv_s("HTTP_PROXY", "socks5://127.0.0.1:1080");
    _putenv_s("NO_PROXY", c.noProxy);
    auto client = newHttpClient();
    _putenv_s("HTTP_PROXY", "");
    _putenv_s("NO_PROXY", "");
    Context ctx;
    auto resp = client->get(ctx, {srv.url("/start"), {}});
    ASSERT_FALSE(resp) << c.noProxy;
    const std::string& msg = resp.error().message();
    // The error names the hop that failed, not the address the caller passed in.
    EXPECT_TRUE(msg.starts_with("Get \"http://far.invalid/o\": ")) << msg;
    EXPECT_EQ(msg.find("socks5://") != std::string::npos, c.refused) << msg;
  }
}

TEST(HttpClientWinHttp, HeadersOfTheFinalResponse) {
  ScriptedServer srv([](const std::string& head) {
    if (head.starts_with("GET /moved "))
      return ScriptedServer::send(response(302, "Found", "", "Location: /o\r\nX-Hop: first\r\n"));
    return ScriptedServer::send(response(206, "Partial Content", "456789", "Content-Range: bytes 4-9/10\r\n"));
  });
  auto client = newHttpClient();
  Context ctx;
  auto resp = client->get(ctx, {srv.url("/moved"), {{"Range", "bytes=4-"}}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  // Lookup ignores the case of the name and returns an empty string for a missing field.
  // Content-Length is 6 for "456789", the bytes 4 to 9 inclusive.
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"Content-Range", "bytes 4-9/10"},
      {"content-range", "bytes 4-9/10"},
      {"Content-Length", "6"},
      {"X-Hop", ""},  // a field of the redirect, not of the final response
      {"Location", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resp->header(c.name), c.want) << c.name;
}

TEST(HttpClientWinHttp, StalledBodyHitsTheIdleLimit) {
  struct Case {
    const char* name;
    // The limit has to cover both a body that never starts and one that stops after some bytes
    // have arrived.
    std::string sent;
  } cases[] = {
      {"nothing after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"stall in the middle", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv([&](const std::string&) { return ScriptedServer::hold(c.sent); });
    HttpClientOptions opts;
    opts.bodyIdleTimeout = std::chrono::milliseconds(500);
    auto client = newHttpClient(opts);
    Context ctx;
    auto resp = client->get(ctx, {srv.url("/stall"), {}});
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = readAll(*resp->body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "Get \"" + srv.url("/stall") + "\": no data received for 500 ms");
    // Callers tell a timeout from a user's cancellation by this check, so a stall must not be
    // reported as cancelled.
    EXPECT_FALSE(body.error().is(errCanceled));
  }
}

TEST(HttpClientWinHttp, ResponseHeadersLateIsAnError) {
  ScriptedServer srv([](const std::string&) { return ScriptedServer::hold(""); });
  HttpClientOptions opts;
  // The server accepts the request and stays silent, so this limit is what ends the wait.
  opts.responseHeaderTimeout = std::chrono::milliseconds(300);
  auto client = newHttpClient(opts);
  Context ctx;
  auto resp = client->get(ctx, {srv.url("/silent"), {}});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + srv.url("/silent") + "\": ")) << resp.error().message();
  EXPECT_FALSE(resp.error().is(errCanceled));
  // Our own deadline or WinHTTP's, whichever is first (Wine's reports a socket timeout).
  const std::string& msg = resp.error().message();
  EXPECT_TRUE(msg.ends_with("timeout awaiting response headers") ||
              msg.ends_with("ERROR_WINHTTP_TIMEOUT: сервер не ответил вовремя") ||
              msg.ends_with("WSAETIMEDOUT: сервер не ответил вовремя"))
      << msg;
}

TEST(HttpClientWinHttp, BodyMayPauseLongerThanTheHeaderLimit) {
  ScriptedServer srv([](const std::string&) {
    // The pause is five times the header limit set below, so the test fails if that limit goes on
    // running once the headers are in. "first" and "-last" make up the ten bytes announced.
    return ScriptedServer::sendPausing("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst", 1500, "-last");
  });
  HttpClientOptions opts;
  opts.responseHeaderTimeout = std::chrono::milliseconds(300);
  auto client = newHttpClient(opts);
  Context ctx;
  auto resp = client->get(ctx, {srv.url("/slow"), {}});
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = readAll(*resp->body);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "first-last");
}

TEST(HttpClientWinHttp, CancelledContext) {
  ScriptedServer srv(
      [](const std::string&) { return ScriptedServer::hold("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart"); });
  auto client = newHttpClient();
  {
    Context ctx;
    // Cancelled before the call, so get itself has to report it, without waiting on the server.
    ctx.cancel();
    auto resp = client->get(ctx, {srv.url("/x"), {}});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(errCanceled));
  }
  // Placed after the first part, so that cancelling beforehand is still tested under Wine.
  if (underWine()) GTEST_SKIP() << "Wine's WinHTTP does not end a call when its handle is closed";
  Context ctx;
  auto resp = client->get(ctx, {srv.url("/x"), {}});
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<char> buf(100);
  // Takes the bytes already sent, so the next read has nothing to return and blocks until the
  // cancellation.
  auto first = resp->body->read(buf);
  ASSERT_TRUE(first);
  // The delay gives readAll time to be waiting inside a read, the case under test. Declared after
  // ctx, the thread is joined before ctx is destroyed, even if an assertion returns early.
  std::jthread canceller([&] {
    Sleep(200);
    ctx.cancel();
  });
  auto rest = readAll(*resp->body);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().is(errCanceled)) << rest.error().message();
}

TEST(HttpClientWinHttp, ProxyFromEnvironment) {
  ScriptedServer proxy([](const std::string&) { return ScriptedServer::send(response(200, "OK", "via proxy")); });
  // The test server plays the proxy. store.example needs no address of its own: the client
  // connects to the proxy and puts the full URL in the request line. NO_PROXY names a different
  // host, which must not exempt this one.
  _putenv_s("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  _putenv_s("NO_PROXY", "skip.example");
  auto client = newHttpClient();
  _putenv_s("HTTP_PROXY", "");
  _putenv_s("NO_PROXY", "");
  Context ctx;
  auto resp = client->get(ctx, {"http://store.example/channels/stable/win.json", {}});
  ASSERT_TRUE(resp) << resp.error().message();
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  // Wine's WinHTTP writes the default port into the address; Windows leaves it out.
  EXPECT_TRUE(heads[0].starts_with("GET http://store.example/channels/stable/win.json HTTP/1.1") ||
              heads[0].starts_with("GET http://store.example:80/channels/stable/win.json HTTP/1.1"))
      << heads[0];
}

TEST(HttpClientWinHttp, ConnectionsReusedAcrossThreads) {
  ScriptedServer srv([](const std::string&) { return ScriptedServer::send(response(200, "OK", "same")); });
  auto client = newHttpClient();
  Context ctx;
  for (int i = 0; i < 3; i++) {
    auto resp = client->get(ctx, {srv.url("/seq"), {}});
    ASSERT_TRUE(resp) << resp.error().message();
    // The body is read to its end so that the connection is free for the next request.
    ASSERT_TRUE(readAll(*resp->body));
  }
  EXPECT_EQ(srv.connections(), 1);

  // Workers count successes instead of asserting, since a fatal assertion would leave just the
  // worker's lambda. Four workers with five requests each must give 20, and the enclosed scope
  // joins them before the count is read.
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; w++)
      workers.emplace_back([&] {
        for (int i = 0; i < 5; i++) {
          auto resp = client->get(ctx, {srv.url("/par"), {}});
          if (!resp) continue;
          auto body = readAll(*resp->body);
          if (body && *body == "same") good++;
        }
      });
  }
  EXPECT_EQ(good.load(), 20);
  // One connection is left from the sequential part and each of the four workers has one request
  // in flight at a time, so 1 + 4 = 5 is the most that reuse allows.
  EXPECT_LE(srv.connections(), 5);
}

TEST(HttpClientWinHttp, UnreachableAndBadAddresses) {
  auto client = newHttpClient();
  Context ctx;
  // A port nobody listens on.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port zero reserves a free port, and closing the socket leaves that port with no
  // listener, so a connection to it is refused.
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  closesocket(s);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  auto refused = client->get(ctx, {url, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Get \"" + url + "\": ERROR_WINHTTP_CANNOT_CONNECT: сервер не принимает соединение");
  // WinHTTP's own text for the failure (localised on real Windows), never a bare code.
  EXPECT_GT(refused.error().message().size(), url.size() + 9);
  // The wrapping around the address, Get "..." and the colon with its space, takes 8 characters,
  // so the size check above asks for a reason of at least two. This one rules out the generic form
  // with just a number.
  EXPECT_EQ(refused.error().message().find("winapi error"), std::string::npos) << refused.error().message();

  auto bad = client->get(ctx, {"ftp://example.com/x", {}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Get \"ftp://example.com/x\": ")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("winapi error"), std::string::npos) << bad.error().message();
}

TEST(HttpClientWinHttp, ErrorsReadAsTheirNameAndAReason) {
  // Checks the code-to-text mapping directly, with no network, so failures that are hard to
  // provoke, such as those of certificates, are covered. The last row is a Winsock code rather
  // than a WinHTTP one and needs a name as well.
  struct Case {
    uint32_t code;
    std::string want;
  } cases[] = {
      {12002, "ERROR_WINHTTP_TIMEOUT: сервер не ответил вовремя"},
      {12007, "ERROR_WINHTTP_NAME_NOT_RESOLVED: не найден адрес сервера"},
      {12029, "ERROR_WINHTTP_CANNOT_CONNECT: сервер не принимает соединение"},
      {12030, "ERROR_WINHTTP_CONNECTION_ERROR: соединение с сервером оборвалось"},
      {12044, "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: сервер требует сертификат клиента"},
      {12045, "ERROR_WINHTTP_SECURE_INVALID_CA: сертификат сервера выдан неизвестным центром сертификации"},
      {12157, "ERROR_WINHTTP_SECURE_CHANNEL_ERROR: не удалось установить защищённое соединение (TLS)"},
      {12175, "ERROR_WINHTTP_SECURE_FAILURE: сертификат сервера не прошёл проверку"},
      {10060, "WSAETIMEDOUT: сервер не ответил вовремя"},
  };
  for (const auto& c : cases) EXPECT_EQ(winhttpErrorText(c.code), c.want) << c.code;

  // The rest of the codes a request may end with have their names too.
  for (uint32_t code :
       {12001, 12004, 12005, 12006, 12015, 12017, 12037, 12038, 12152, 12156, 12169, 12170, 12179, 12182, 12184})
    EXPECT_TRUE(winhttpErrorText(code).starts_with("ERROR_WINHTTP_")) << code;
  // Other codes keep the system's text.
  EXPECT_FALSE(winhttpErrorText(5).starts_with("ERROR_WINHTTP_")) << winhttpErrorText(5);
  // The system's text depends on its language, so the test asks just that there is some.
  EXPECT_FALSE(winhttpErrorText(5).empty());
}

}  // namespace
}  // namespace tarv
