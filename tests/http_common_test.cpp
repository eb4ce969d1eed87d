// The platform-free parts of the HTTP clients: proxy choice, proxy addresses, redirect targets, reason phrases,
// header fields, gzip bodies.
#include "platform/http_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/release_fixture.h"

namespace tarv {
namespace {

TEST(ParseIP, Forms) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<int> tail;  // the last bytes expected
  } cases[] = {
      {"ipv4", "192.168.1.20", true, {0xff, 0xff, 192, 168, 1, 20}},
      {"ipv4 zero", "0.0.0.0", true, {0xff, 0xff, 0, 0, 0, 0}},
      {"ipv4 leading zero", "01.2.3.4", false, {}},
      {"ipv4 too big", "256.1.1.1", false, {}},
      {"ipv4 three parts", "1.2.3", false, {}},
      {"ipv4 five parts", "1.2.3.4.5", false, {}},
      {"name", "example.com", false, {}},
      {"ipv6 loopback", "::1", true, {0, 0, 0, 1}},
      {"ipv6 full", "2001:db8:0:0:0:0:0:7", true, {0, 0, 0, 7}},
      {"ipv6 gap", "2001:db8::7", true, {0, 0, 0, 7}},
      {"ipv6 mapped", "::ffff:10.0.0.1", true, {0xff, 0xff, 10, 0, 0, 1}},
      {"ipv6 two gaps", "1::2::3", false, {}},
      {"ipv6 too long", "1:2:3:4:5:6:7:8:9", false, {}},
      {"ipv6 group too long", "12345::1", false, {}},
      {"ipv6 trailing colon", "1:2:3:4:5:6:7:", false, {}},
      {"ipv6 leading colon", ":1:2:3:4:5:6:7", false, {}},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.name;
    if (!ip) continue;
    std::vector<int> tail(ip->end() - long(c.tail.size()), ip->end());
    EXPECT_EQ(tail, c.tail) << c.name;
  }
}

TEST(ProxyConfig, ChoosesByScheme) {
  ProxyConfig p("http://plain:3128", "http://secure:3128", "");
  EXPECT_EQ(p.forURL("http", "store.example", "80"), "http://plain:3128");
  EXPECT_EQ(p.forURL("https", "store.example", "443"), "http://secure:3128");
  EXPECT_EQ(p.forURL("HTTPS", "Store.Example", "443"), "http://secure:3128");
  ProxyConfig onlyHttp("http://plain:3128", "", "");
  EXPECT_EQ(onlyHttp.forURL("https", "store.example", "443"), "");
}

TEST(ProxyConfig, NoProxyAndLoopback) {
  struct Case {
    const char* name;
    std::string noProxy, host, port;
    bool proxied;
  } cases[] = {
      {"localhost never", "", "localhost", "80", false},
      {"loopback v4 never", "", "127.0.0.2", "80", false},
      {"loopback v6 never", "", "[::1]", "80", false},
      {"other address", "", "10.1.2.3", "80", true},
      {"star", "*", "store.example", "80", false},
      {"domain itself", "example.com", "example.com", "80", false},
      {"domain's subdomain", "example.com", "cdn.example.com", "80", false},
      {"domain is no suffix of a word", "example.com", "badexample.com", "80", true},
      {"leading dot skips the name", ".example.com", "example.com", "80", true},
      {"leading dot takes subdomains", ".example.com", "a.example.com", "80", false},
      {"star dot", "*.example.com", "a.example.com", "80", false},
      {"case and blanks", " Other.Org , EXAMPLE.com ", "Cdn.Example.COM", "80", false},
      {"port must match", "example.com:8080", "example.com", "80", true},
      {"port matches", "example.com:8080", "example.com", "8080", false},
      {"ip", "10.1.2.3", "10.1.2.3", "80", false},
      {"cidr inside", "10.0.0.0/8", "10.200.1.1", "80", false},
      {"cidr outside", "10.0.0.0/8", "11.0.0.1", "80", true},
      {"cidr v6", "2001:db8::/32", "[2001:db8::5]", "443", false},
      {"bad cidr ignored", "10.0.0.0/99,x.org", "10.0.0.1", "80", true},
  };
  for (const auto& c : cases) {
    ProxyConfig p("http://proxy:3128", "http://proxy:3128", c.noProxy);
    EXPECT_EQ(p.forURL("http", c.host, c.port) != "", c.proxied) << c.name;
  }
}

TEST(ProxyURL, Parses) {
  struct Case {
    const char* name;
    std::string text;
    ProxyURL want;
  } cases[] = {
      {"bare host and port", "proxy.local:3128", {"http", "proxy.local", 3128, "", ""}},
      {"default port", "http://proxy.local", {"http", "proxy.local", 80, "", ""}},
      {"https default port", "HTTPS://proxy.local/", {"https", "proxy.local", 443, "", ""}},
      {"credentials", "http://us%40er:p%3Ass@proxy:8080", {"http", "proxy", 8080, "us@er", "p:ss"}},
      {"ipv6", "http://[::1]:3128", {"http", "::1", 3128, "", ""}},
  };
  for (const auto& c : cases) {
    auto u = parseProxyURL(c.text);
    ASSERT_TRUE(u) << c.name << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.want.scheme) << c.name;
    EXPECT_EQ(u->host, c.want.host) << c.name;
    EXPECT_EQ(u->port, c.want.port) << c.name;
    EXPECT_EQ(u->user, c.want.user) << c.name;
    EXPECT_EQ(u->password, c.want.password) << c.name;
  }
  for (std::string bad : {"http://:3128", "http://proxy:99999", "http://proxy:x", "http://[::1", "http://a%zz@p:1"})
    EXPECT_FALSE(parseProxyURL(bad)) << bad;
}

// A body over bytes in memory, handing out at most `chunk` bytes a read, optionally failing at the end.
class MemBody : public HttpBody {
 public:
  MemBody(std::string data, size_t chunk, bool failAtEnd = false)
      : data_(std::move(data)), chunk_(chunk), failAtEnd_(failAtEnd) {}
  Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (failAtEnd_) return fail(Error("connection reset"));
      return size_t(0);
    }
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_, pos_ = 0;
  bool failAtEnd_;
};

Result<std::string> readAll(HttpBody& b, size_t bufSize) {
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto n = b.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += "строка " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(n);
  return s;
}

TEST(ResolveLocation, ReferencesAgainstTheAnsweringURL) {
  // The normal examples of RFC 3986 (5.4.1) against its base, and the shapes stores send.
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    std::string base, location;
    std::optional<std::string> want;
  } cases[] = {
      {base, "g:h", "g:h"},
      {base, "g", "http://a/b/c/g"},
      {base, "./g", "http://a/b/c/g"},
      {base, "g/", "http://a/b/c/g/"},
      {base, "/g", "http://a/g"},
      {base, "//g", "http://g"},
      {base, "?y", "http://a/b/c/d;p?y"},
      {base, "g?y", "http://a/b/c/g?y"},
      {base, "#s", std::nullopt},  // the fragment alone names nothing to fetch
      {base, "g#s", "http://a/b/c/g"},
      {base, ";x", "http://a/b/c/;x"},
      {base, ".", "http://a/b/c/"},
      {base, "./", "http://a/b/c/"},
      {base, "..", "http://a/b/"},
      {base, "../g", "http://a/b/g"},
      {base, "../..", "http://a/"},
      {base, "../../g", "http://a/g"},
      {base, "../../../g", "http://a/g"},
      {base, "/./g", "http://a/g"},
      {"https://store.example:8443", "objects/ab/x", "https://store.example:8443/objects/ab/x"},
      {"https://store.example/a/b", " https://cdn.example/o?sig=1 ", "https://cdn.example/o?sig=1"},
      {"http://127.0.0.1:9/hop/3", "/hop/2", "http://127.0.0.1:9/hop/2"},
      {"no scheme", "/x", std::nullopt},
      {base, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveLocation(c.base, c.location), c.want) << c.base << " + " << c.location;
}

TEST(HeaderLines, FieldsOfARawHead) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string head;
    Fields want;
  } cases[] = {
      {"status line skipped, values trimmed",
       "HTTP/1.1 206 Partial Content\r\nContent-Range:  bytes 4-9/10 \r\nETag: \"x:y\"\r\n\r\n",
       {{"Content-Range", "bytes 4-9/10"}, {"ETag", "\"x:y\""}}},
      {"repeated fields kept in order", "HTTP/1.1 200 OK\r\nA: 1\r\na: 2\r\n", {{"A", "1"}, {"a", "2"}}},
      {"lines without a colon or a name dropped", "HTTP/1.1 200 OK\r\ngarbage\r\n: nameless\r\nB:\r\n", {{"B", ""}}},
      {"bare line feeds", "HTTP/1.1 200 OK\nC: 3\n", {{"C", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields got = parseHeaderLines(c.head);
    EXPECT_EQ(got, c.want);
  }
  HttpResponse r;
  r.headers = parseHeaderLines("HTTP/1.1 200 OK\r\nLast-Modified: Mon\r\nlast-modified: Tue\r\n");
  EXPECT_EQ(r.header("LAST-MODIFIED"), "Mon") << "the first of repeated fields";
  EXPECT_EQ(r.header("ETag"), "");
}

TEST(GunzipBody, Decodes) {
  std::string a = sample(300000), b = sample(1000);
  struct Case {
    const char* name;
    std::string wire;
    size_t chunk, buf;
    std::string want;
  } cases[] = {
      {"one member, large reads", test::gzipBytes(a), 1 << 20, 1 << 20, a},
      {"one member, byte by byte input", test::gzipBytes(b), 1, 7, b},
      {"two members", test::gzipBytes(a) + test::gzipBytes(b), 4096, 1000, a + b},
      {"empty content", test::gzipBytes(""), 10, 10, ""},
  };
  for (const auto& c : cases) {
    auto body = gunzipBody(std::make_unique<MemBody>(c.wire, c.chunk));
    auto got = readAll(*body, c.buf);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    std::vector<char> more(10);
    auto again = body->read(more);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, 0u) << c.name;
  }
}

TEST(GunzipBody, Failures) {
  std::string z = test::gzipBytes(sample(50000));
  struct Case {
    const char* name;
    std::unique_ptr<HttpBody> raw;
    std::string want;  // part of the message
  } cases[] = {
      {"cut short", std::make_unique<MemBody>(z.substr(0, z.size() / 2), 1000), "gzip: unexpected EOF"},
      {"no body at all", std::make_unique<MemBody>("", 10), "gzip: unexpected EOF"},
      {"not gzip", std::make_unique<MemBody>("plain text, not compressed", 10), "gzip: "},
      {"garbage after a member", std::make_unique<MemBody>(z + "trailing", 1000), "gzip: "},
      {"transport error passes through", std::make_unique<MemBody>(z.substr(0, 100), 1000, true), "connection reset"},
  };
  for (auto& c : cases) {
    auto body = gunzipBody(std::move(c.raw));
    auto got = readAll(*body, 4096);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace tarv
