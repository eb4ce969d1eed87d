// Parts of the HTTP client that do not depend on the platform: the proxy choice from the environment,
// proxy addresses, standard reason phrases and the gzip decoding of response bodies.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http_client.h"

namespace tarv {

// Header names and schemes compare in ASCII lower case.
std::string lowerASCII(std::string_view s);
// s without leading blanks and tabs and without trailing blanks, tabs, CR and LF.
std::string_view trimSpace(std::string_view s);

// An IP address as 16 bytes, IPv4 in its IPv4-mapped form.
using IPAddress = std::array<unsigned char, 16>;
// Dotted IPv4 (no leading zeros) or IPv6 text; nullopt for anything else.
std::optional<IPAddress> parseIP(std::string_view s);

// The proxy of each request from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (the upper-case name first, then the
// lower-case one). Requests to localhost and loopback addresses never go through a proxy. NO_PROXY is a
// comma-separated list of "*", host names ("example.com" matches it and its subdomains, ".example.com" and
// "*.example.com" only the subdomains), IP addresses and CIDR ranges, each optionally with ":port".
class ProxyConfig {
 public:
  ProxyConfig() = default;
  ProxyConfig(std::string http, std::string https, std::string_view noProxy);
  static ProxyConfig fromEnvironment();

  // The proxy for a request to scheme://host:port, or empty for a direct connection.
  std::string forURL(std::string_view scheme, std::string_view host, std::string_view port) const;
  // The name of the variable that gives the proxy for requests of scheme, as it was found (names are case-blind
  // on Windows, so there the upper-case one).
  std::string_view variable(std::string_view scheme) const;

 private:
  struct IPRule {
    IPAddress net{};
    int bits = 128;
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // with its leading dot
    std::string port;
    bool matchHost = false;  // the name itself matches too, not only its subdomains
  };
  void parseNoProxy(std::string_view list);
  bool useProxy(const std::string& host, std::string_view port) const;

  std::string http_, https_;
  std::string_view httpName_ = "HTTP_PROXY", httpsName_ = "HTTPS_PROXY";
  bool all_ = false;
  std::vector<IPRule> ips_;
  std::vector<DomainRule> domains_;
};

// A proxy address taken apart; text without a scheme is an HTTP proxy.
struct ProxyURL {
  std::string scheme;          // lower case
  std::string host;            // without IPv6 brackets
  int port = 0;                // the scheme's default when the address has none
  std::string user, password;  // percent-decoded
};
Result<ProxyURL> parseProxyURL(std::string_view text);

// At most this many redirects are followed; one more ends the request with kTooManyRedirects.
constexpr int kMaxRedirects = 10;
constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";
// A redirect from https to http would send the rest of the exchange in clear text: refused.
constexpr std::string_view kRedirectDowngrade = "redirect from https to http refused";
// The error text of a body read that got nothing for the idle limit d.
std::string bodyIdleText(std::chrono::milliseconds d);

// The address a redirect's Location names, resolved against the absolute URL that answered with it (relative
// references as browsers take them, dot segments removed, the fragment dropped); nullopt when base has no
// scheme and authority or location is empty.
std::optional<std::string> resolveLocation(std::string_view base, std::string_view location);

// The header fields of a raw response head ("HTTP/1.1 200 OK\r\nName: value\r\n..."): the status line and
// lines without a colon are skipped, values are trimmed.
std::vector<std::pair<std::string, std::string>> parseHeaderLines(std::string_view head);
// The value of the first field named name (ASCII case ignored); empty when there is none.
std::string_view findHeader(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name);

// The standard reason phrase of a status code, empty when there is none.
std::string_view statusText(int code);

// A body that undoes gzip transfer compression of raw (concatenated gzip members too); a body that
// ends inside a member is an error.
std::unique_ptr<HttpBody> gunzipBody(std::unique_ptr<HttpBody> raw);

}  // namespace tarv
