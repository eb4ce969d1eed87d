// The HTTP client seam: GET with streamed bodies, one implementation per platform (libcurl, WinHTTP).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/reader.h"

namespace tarv {

// A response body, read as a stream; closed when destroyed.
// Cancellation of the request's context ends a read in progress with an error.
class HttpBody : public Reader {};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // code and reason, e.g. "404 Not Found"
  std::unique_ptr<HttpBody> body;
  // The header fields of the final response (after redirects), names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // Redirects followed to reach this response: 0 when it is the answer of the address asked.
  int redirects = 0;

  // The value of the first field of that name (compared without regard to ASCII case); empty when absent.
  std::string_view header(std::string_view name) const;
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpClientOptions {
  // Trusted certificate authorities in PEM, in addition to none: empty means the system's store.
  std::string caFile;
  // The run keeps these limits; tests shorten them.
  std::chrono::milliseconds tlsHandshakeTimeout{15'000};
  std::chrono::milliseconds responseHeaderTimeout{20'000};
  // A body read that receives no byte for this long fails, so that a stalled transfer ends.
  std::chrono::milliseconds bodyIdleTimeout{60'000};
  // Tests only: "host:port:address" entries answered without asking the resolver (where the platform can).
  std::vector<std::string> resolve;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and returns once the response headers have arrived. Requests without
  // a Range header ask for gzip transfer compression, which the body undoes.
  virtual Result<HttpResponse> get(const Context& ctx, const HttpRequest& req) = 0;
};

// The client of the run: proxy from HTTP_PROXY, HTTPS_PROXY, NO_PROXY (and lower case);
// TLS handshake 15 s; response headers 20 s after the request was written; a body read fails after
// 60 s without a byte; idle connections closed after 30 s; at most 10 redirects, never from https to
// http; HTTP/2 offered on TLS; connections reused across threads.
std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& opts = {});

}  // namespace tarv
