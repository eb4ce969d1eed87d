// Proxy choice, proxy addresses, reason phrases and gzip bodies shared by the HTTP client implementations.
#include "platform/http_common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/gzip.h"

namespace tarv {

// Only A-Z change. Bytes outside ASCII pass through untouched and the locale plays no part, so the
// result suits schemes, host names and header names.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hex digit in either case, and -1 for any other character, so callers test
// for a negative result before they use it.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts 0-255 without leading zeros.
bool parseIPv4(std::string_view s, unsigned char* out) {
  // out is filled part by part, so a failure can leave some bytes written: "1.2.x" stores 1 and 2
  // before it returns false.
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) n++;
    // The scan above stops at four digits, so n is 4 for an overlong part and is refused here.
    // That keeps atoi on at most three digits, where it cannot overflow.
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    int v = std::atoi(std::string(s.substr(0, n)).c_str());
    if (v > 255) return false;
    out[part] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Groups of up to four hex digits, at most one "::", optionally ending in dotted IPv4.
bool parseIPv6(std::string_view s, unsigned char* out) {
  // The address is built here and copied to out only on success, so a failed parse leaves out as
  // it was.
  unsigned char bytes[16] = {};
  // len counts the bytes written so far. gap is the byte offset where "::" stood, or -1 while none
  // has been seen.
  int len = 0, gap = -1;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  } else if (s.starts_with(":")) {
    return false;
  }
  while (!s.empty()) {
    if (len == 16) return false;
    size_t n = 0;
    while (n < s.size() && n < 5 && hexValue(s[n]) >= 0) n++;
    // A dot after the digits means this is no hex group but the first part of an IPv4 tail. It
    // needs four free bytes, hence len of at most 12, and parseIPv4 accepts it only if it runs to
    // the end of the text.
    if (n < s.size() && s[n] == '.') {
      // The last 32 bits written as IPv4.
      if (len > 12 || !parseIPv4(s, bytes + len)) return false;
      len += 4;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; i++) v = v * 16 + unsigned(hexValue(s[i]));
    // Groups are stored high byte first: "1f90" becomes 0x1f, 0x90.
    bytes[len++] = static_cast<unsigned char>(v >> 8);
    bytes[len++] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.front() != ':') return false;
    s.remove_prefix(1);
    if (s.starts_with(":")) {
      if (gap >= 0) return false;
      gap = len;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing colon
    }
  }
  if (gap < 0) {
    if (len != 16) return false;
  } else {
    // With all 16 bytes given, "::" would stand for no group at all, which is refused.
    if (len == 16) return false;
    // The groups after "::" move to the end and the hole is zeroed. For "1::2", len is 4 and gap
    // is 2, so tail is 2: bytes 2-3 move to 14-15 and the 12 bytes from 2 to 13 are cleared. The
    // ranges may overlap, hence memmove.
    int tail = len - gap;
    std::memmove(bytes + 16 - tail, bytes + gap, size_t(tail));
    std::memset(bytes + gap, 0, size_t(16 - tail - gap));
  }
  std::memcpy(out, bytes, 16);
  return true;
}

bool isV4(const IPAddress& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const IPAddress& ip) {
  if (isV4(ip)) return ip[12] == 127;
  IPAddress one{};
  one[15] = 1;
  return ip == one;
}

bool inPrefix(const IPAddress& ip, const IPAddress& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    // For a partial byte the mask keeps the high bits: with 4 bits left, 0xff << 4 is cut to 0xf0.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// The first of the two variables that is set and not empty: its value, and its name in name.
const char* envAny(const char* upper, const char* lower, const char** name = nullptr) {
  for (const char* n : {upper, lower})
    if (const char* v = std::getenv(n); v && *v) {
      if (name) *name = n;
      return v;
    }
  return "";
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two more characters must follow the percent sign, so "%4" at the end of the text is an error
    // rather than a literal. The message quotes at most three characters from the bad escape on.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
      return fail(errorf("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i))));
    out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<IPAddress> parseIP(std::string_view s) {
  IPAddress ip{};
  // IPv4 goes into the last four bytes, and the 0xff pair before them completes the mapped form. A
  // failed attempt may leave bytes behind, but parseIPv6 overwrites all 16 when it succeeds.
  if (parseIPv4(s, ip.data() + 12)) {
    ip[10] = ip[11] = 0xff;
    return ip;
  }
  if (s.find(':') != std::string_view::npos && parseIPv6(s, ip.data())) return ip;
  return std::nullopt;
}

ProxyConfig::ProxyConfig(std::string http, std::string https, std::string_view noProxy)
    : http_(std::move(http)), https_(std::move(https)) {
  parseNoProxy(noProxy);
}

ProxyConfig ProxyConfig::fromEnvironment() {
  // envAny changes these only when it finds a value, so the upper-case names stand when nothing is
  // set. They point at string literals, which matters because the config keeps them as string_view
  // members.
  const char *httpName = "HTTP_PROXY", *httpsName = "HTTPS_PROXY";
  std::string http = envAny("HTTP_PROXY", "http_proxy", &httpName);
  std::string https = envAny("HTTPS_PROXY", "https_proxy", &httpsName);
  ProxyConfig c(std::move(http), std::move(https), envAny("NO_PROXY", "no_proxy"));
  c.httpName_ = httpName;
  c.httpsName_ = httpsName;
  return c;
}

std::string_view ProxyConfig::variable(std::string_view scheme) const {
  return lowerASCII(scheme) == "https" ? httpsName_ : httpName_;
}

std::string ProxyConfig::forURL(std::string_view scheme, std::string_view host, std::string_view port) const {
  const std::string& proxy = lowerASCII(scheme) == "https" ? https_ : http_;
  // The host is lowered here because parseNoProxy stores its rules in lower case and useProxy
  // compares exactly. The port is compared as text, so an empty one matches only rules without a
  // port.
  if (proxy.empty() || !useProxy(lowerASCII(host), port)) return {};
  return proxy;
}

void ProxyConfig::parseNoProxy(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string p = lowerASCII(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    // "*" covers every host, so the rest of the list no longer matters.
    if (p == "*") {
      all_ = true;
      return;
    }
    // An entry with a slash is a range or nothing: if its address or its length is malformed, it
    // is dropped and never tried as a host name.
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto net = parseIP(std::string_view(p).substr(0, slash));
      std::string_view bitsText = std::string_view(p).substr(slash + 1);
      bool numeric =
          !bitsText.empty() && bitsText.size() <= 3 && std::all_of(bitsText.begin(), bitsText.end(), isDigit);
      if (net && numeric) {
        int bits = std::atoi(std::string(bitsText).c_str());
        int width = isV4(*net) && p.find(':') == std::string::npos ? 32 : 128;
        if (bits <= width) ips_.push_back({*net, bits + (128 - width), ""});
      }
      continue;
    }
    std::string host = p, port;
    // A port is split off after "]:" or at a lone colon: "[::1]:8080" gives "::1" and "8080",
    // "example.com:80" gives "example.com" and "80". Two or more colons without brackets are left
    // whole, as in a bare IPv6 address.
    if (p.front() == '[') {
      if (size_t close = p.find("]:"); close != std::string::npos) {
        host = p.substr(1, close - 1);
        port = p.substr(close + 2);
      }
    } else if (std::count(p.begin(), p.end(), ':') == 1) {
      host = p.substr(0, p.find(':'));
      port = p.substr(p.find(':') + 1);
    }
    if (auto ip = parseIP(host)) {
      ips_.push_back({*ip, 128, port});
      continue;
    }
    // An entry such as ":80" has a port but no host and is dropped.
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com" and keeps matchHost false. Plain "example.com" gets
    // the same suffix below, but with matchHost true.
    if (host.starts_with("*.")) host.erase(0, 1);
    DomainRule d{host, port, false};
    if (host.front() != '.') {
      d.matchHost = true;
      d.suffix = "." + host;
    }
    domains_.push_back(d);
  }
}

bool ProxyConfig::useProxy(const std::string& host, std::string_view port) const {
  // localhost and loopback are settled before the NO_PROXY rules, so they connect directly even
  // with an empty list.
  if (host == "localhost") return false;
  std::string_view bare = host;
  // parseIP knows no brackets, so "[::1]" is reduced to "::1" first.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // Only a host written as an address is held against the IP rules; a name is not looked up here.
  auto ip = parseIP(bare);
  if (ip && isLoopback(*ip)) return false;
  if (all_) return false;
  if (ip)
    for (const auto& r : ips_)
      if (inPrefix(*ip, r.net, r.bits) && (r.port.empty() || r.port == port)) return false;
  for (const auto& d : domains_) {
    bool match = host.ends_with(d.suffix) || (d.matchHost && host == d.suffix.substr(1));
    if (match && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

Result<ProxyURL> parseProxyURL(std::string_view text) {
  ProxyURL u;
  std::string_view rest = trimSpace(text);
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    u.scheme = lowerASCII(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else {
    u.scheme = "http";
  }
  // Everything from the first slash on is cut before the credentials are split off, so a slash in
  // a user name or password has to be written as %2F.
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // The last '@' ends the credentials and the first ':' inside them ends the user name. In
  // "u:p@s:s@proxy:3128" the user is "u", the password "p@s:s" and the host "proxy".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t colon = info.find(':');
    // Decoding comes after the split, so an escaped %3A or %40 ends up in the value and does not
    // act as a separator.
    auto user = percentDecode(info.substr(0, colon));
    if (!user) return fail(errorf("invalid proxy address %q: %w", text, user.error()));
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = percentDecode(info.substr(colon + 1));
      if (!pass) return fail(errorf("invalid proxy address %q: %w", text, pass.error()));
      u.password = *pass;
    }
  }
  std::string_view port;
  // Brackets shield the colons of an IPv6 host. After the closing one only ":port" or nothing may
  // follow.
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail(errorf("invalid proxy address %q: missing ']' in host", text));
    u.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(errorf("invalid proxy address %q: bad port", text));
      port = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  } else {
    u.host = std::string(rest);
  }
  if (u.host.empty()) return fail(errorf("invalid proxy address %q: no host", text));
  // An address that ends in a bare colon, "proxy:", also gets the default. Schemes other than
  // https and socks5 get 80.
  if (port.empty()) {
    u.port = u.scheme == "https" ? 443 : u.scheme == "socks5" ? 1080 : 80;
  } else {
    // Five digits at most keep atoi in range; the check below then refuses 0 and values such as
    // 70000.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit))
      return fail(errorf("invalid proxy address %q: bad port %q", text, port));
    u.port = std::atoi(std::string(port).c_str());
    if (u.port < 1 || u.port > 65535) return fail(errorf("invalid proxy address %q: bad port %q", text, port));
  }
  return u;
}

// The view points into fields and is valid only while that vector is unchanged. An absent field
// and one with an empty value both give an empty view.
std::string_view findHeader(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  const std::string want = lowerASCII(name);
  for (const auto& [n, v] : fields)
    if (lowerASCII(n) == want) return v;
  return {};
}

std::string_view HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

std::string bodyIdleText(std::chrono::milliseconds d) {
  // Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
  // ms".
  if (d.count() % 1000 == 0) return format("no data received for %d s", int64_t(d.count() / 1000));
  return format("no data received for %d ms", int64_t(d.count()));
}

namespace {

// A path with its "." and ".." segments taken out; path starts with "/".
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool endsInDir = false;  // a last "." or ".." leaves the path naming a directory
  // The bound includes path.size() so that a trailing slash yields one last empty segment: "/a/"
  // is kept as "a" and "", which joins back to "/a/".
  for (size_t pos = 1; pos <= path.size();) {
    size_t slash = std::min(path.find('/', pos), path.size());
    std::string_view seg = path.substr(pos, slash - pos);
    endsInDir = seg == "." || seg == "..";
    if (seg == "..") {
      // A ".." above the root has nothing to remove and is ignored: "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (seg != ".") {
      kept.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view seg : kept) out.append("/").append(seg);
  // "/a/b/.." keeps just "a" and needs its slash back to become "/a/". A path with nothing kept
  // becomes "/".
  if (out.empty() || endsInDir) out += '/';
  return out;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> resolveLocation(std::string_view base, std::string_view location) {
  location = trimSpace(location);
  // A location that is only a fragment becomes empty here and so gives nullopt below.
  location = location.substr(0, location.find('#'));
  size_t schemeEnd = base.find("://");
  if (location.empty() || schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  std::string_view scheme = base.substr(0, schemeEnd);
  size_t authEnd = std::min(base.find_first_of("/?#", schemeEnd + 3), base.size());
  std::string origin(base.substr(0, authEnd));
  std::string_view basePath = base.substr(authEnd);
  basePath = basePath.substr(0, basePath.find_first_of("?#"));
  if (basePath.empty()) basePath = "/";

  // A reference with its own scheme stands as it is.
  size_t colon = location.find(':');
  // The colon must come before any '/' or '?', otherwise it belongs to a path or query: "/a:b" and
  // "a?t=1:2" are relative.
  if (colon != std::string_view::npos && colon > 0 && colon < location.find_first_of("/?") &&
      std::all_of(location.begin(), location.begin() + ptrdiff_t(colon), isSchemeChar))
    return std::string(location);
  // "//other/x" names a new host and takes over only the scheme of base.
  if (location.starts_with("//")) return std::string(scheme) + ":" + std::string(location);
  if (location.starts_with("?")) return origin + std::string(basePath) + std::string(location);
  // The query is set aside first, so dots and slashes in it are not taken for path segments.
  size_t queryAt = std::min(location.find('?'), location.size());
  std::string path(location.substr(0, queryAt));
  // A relative path replaces what follows the last slash of the base path: "../d" against "/a/b/c"
  // becomes "/a/b/../d", then "/a/d". basePath starts with a slash at this point, so rfind finds
  // one.
  if (!path.starts_with("/")) path = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + path;
  return origin + removeDotSegments(path) + std::string(location.substr(queryAt));
}

std::vector<std::pair<std::string, std::string>> parseHeaderLines(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!head.empty()) {
    // Lines are split at LF alone; the CR before it falls to trimSpace.
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    size_t colon = line.find(':');
    // The status line is recognised by its start, since a reason phrase may hold a colon.
    // Splitting at the first colon keeps later ones in the value, as in a Location with a port.
    if (colon == std::string_view::npos || line.starts_with("HTTP/")) continue;
    std::string_view name = trimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    // Repeated fields are kept in the order received, and findHeader returns the first.
    out.emplace_back(std::string(name), std::string(trimSpace(line.substr(colon + 1))));
  }
  return out;
}

std::string_view statusText(int code) {
  // The table is static and its texts are literals, so the returned view stays valid for the life
  // of the program.
  static constexpr std::pair<int, std::string_view> texts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : texts)
    if (c == code) return text;
  return {};
}

namespace {

// Owns the compressed body and the input buffer that the reader works on, and hands out decoded
// bytes through the HttpBody interface.
class GunzipBody : public HttpBody {
 public:
  explicit GunzipBody(std::unique_ptr<HttpBody> raw)
      : raw_(std::move(raw)), in_(std::make_unique_for_overwrite<char[]>(kInput)), gz_(*raw_, {in_.get(), kInput}) {}

  Result<size_t> read(std::span<char> buf) override {
    auto n = gz_.read(buf);
    // A body with nothing at all in it was cut short: gzip of empty content is still a member.
    if (!n && gz_.emptyInput()) return fail(Error("gzip: unexpected EOF"));
    return n;
  }

 private:
  static constexpr size_t kInput = 64 << 10;
  // The order of these members matters: gz_ is built from *raw_ and in_, so both must be declared
  // before it. They are also destroyed after it.
  std::unique_ptr<HttpBody> raw_;
  std::unique_ptr<char[]> in_;
  GzipReader gz_;
};

}  // namespace

// Takes ownership of raw, which must not be null because the constructor dereferences it.
std::unique_ptr<HttpBody> gunzipBody(std::unique_ptr<HttpBody> raw) {
  return std::make_unique<GunzipBody>(std::move(raw));
}

}  // namespace tarv
