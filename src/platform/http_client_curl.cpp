// The HTTP client on libcurl: one multi handle per request lane, driven from get() and HttpBody::read().
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_common.h"

namespace tarv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBodyBuffer = 1 << 20;        // decoded bytes held before the transfer is paused
constexpr size_t kRedirectSlurp = 2048;        // redirect body read to keep its connection; more closes it
constexpr size_t kMaxHeaderBytes = 256 << 10;  // header fields kept of one response; more fails the request
constexpr size_t kMaxIdleLanes = 8;
constexpr long kIdleConnSeconds = 30;

// ---- Connections: lanes of one multi handle and one easy handle, kept for reuse. ----

// A multi handle keeps the connection cache; a lane lives on between requests so its connections are reused.
struct Lane {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::string origin;  // scheme://host:port of its last request
  // Sockets of connections being set up; curl keeps this lane as their callbacks' data for their whole life.
  std::vector<curl_socket_t> opening;
  // The body buffer of the lane's transfers, kept between requests: fresh memory is slow to touch.
  std::vector<char> body;

  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Lane*>(self)->opening.push_back(fd);
    return CURL_SOCKOPT_OK;
  }
  static int onClose(void* self, curl_socket_t fd) {
    std::erase(static_cast<Lane*>(self)->opening, fd);
    return ::close(fd);
  }
  // True once one of the sockets being set up has its TCP connection.
  bool tcpConnected() const {
    sockaddr_storage peer;
    for (curl_socket_t fd : opening) {
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
  }
  ~Lane() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What all requests of one client share: options, proxy choice, idle lanes, DNS and TLS session caches.
class Pool {
 public:
  explicit Pool(const HttpClientOptions& opts) : opts_(opts), proxy_(ProxyConfig::fromEnvironment()) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    idle_.clear();
    curl_share_cleanup(share_);
  }

  std::unique_ptr<Lane> acquire(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& l) { return l->origin == origin; });
      if (it == idle_.rend() && !idle_.empty()) it = idle_.rbegin();
      if (it != idle_.rend()) {
        auto lane = std::move(*it);
        idle_.erase(std::next(it).base());
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    if (!lane->multi || !lane->easy) return nullptr;
    return lane;
  }

  void release(std::unique_ptr<Lane> lane) {
    std::unique_ptr<Lane> dropped;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(lane));
    if (idle_.size() > kMaxIdleLanes) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

  const HttpClientOptions& opts() const { return opts_; }
  const ProxyConfig& proxy() const { return proxy_; }
  CURLSH* share() const { return share_; }

 private:
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->shareLocks_[size_t(data) % kShareLocks].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->shareLocks_[size_t(data) % kShareLocks].unlock();
  }

  static constexpr size_t kShareLocks = CURL_LOCK_DATA_LAST;
  HttpClientOptions opts_;
  ProxyConfig proxy_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kShareLocks> shareLocks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> idle_;
};

// The parts of a URL the client needs, checked before anything is sent.
struct Target {
  std::string scheme, host, port;
  std::string origin() const { return scheme + "://" + host + ":" + port; }
};

Result<Target> parseTarget(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return fail(errorf("Get %q: invalid control character in URL", url));
  size_t colon = url.find(':');
  std::string scheme;
  if (colon != std::string::npos && colon > 0 && std::isalpha((unsigned char)url[0]) &&
      std::all_of(url.begin(), url.begin() + colon,
                  [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    scheme = lowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return fail(errorf("Get %q: unsupported protocol scheme %q", url, scheme));
  CURLU* u = curl_url();
  if (!u) return fail(errorf("Get %q: out of memory", url));
  Target t;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &part, 0);
  if (rc == CURLUE_OK) {
    t.host = part;
    curl_free(part);
    if (t.host.size() > 1 && t.host.front() == '[' && t.host.back() == ']')
      t.host = t.host.substr(1, t.host.size() - 2);
    rc = curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT);
  }
  if (rc == CURLUE_OK) {
    t.port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(errorf("Get %q: %s", url, curl_url_strerror(rc)));
  if (t.host.empty()) return fail(errorf("Get %q: no host in request URL", url));
  t.scheme = scheme;
  return t;
}

// The address a Location value names, relative to the URL that answered with it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// One request from its first byte sent to its body closed; owns its lane meanwhile.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Lane> lane, std::stop_token token)
      : pool_(std::move(pool)), lane_(std::move(lane)), token_(std::move(token)) {
    cancelWake_.emplace(token_, Waker{lane_->multi});
    buf_.swap(lane_->body);
  }
  ~Transfer() {
    // Unregister first: afterwards no other thread touches the multi handle.
    cancelWake_.reset();
    detach();
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
    buf_.clear();
    lane_->body.swap(buf_);
    pool_->release(std::move(lane_));
  }

  Result<HttpResponse> start(const HttpRequest& req, Target target);
  bool askedGzip() const { return askGzip_; }
  Result<size_t> read(std::span<char> buf);

 private:
  struct Waker {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  Result<> beginHop(const Target& target);
  // Drives the transfer until its response headers are in (or it ended); applies the header and TLS limits.
  Result<> awaitHeaders();
  // Moves what the sockets have ready; notes the end of the transfer.
  Result<> perform();
  // Waits for socket activity, curl's own timers, a cancellation or at most d.
  Result<> wait(std::chrono::milliseconds d);
  Error transportError(std::string_view text) const { return errorf("Get %q: %s", url_, text); }
  Error curlError() const {
    if (headersTooLarge_) return transportError(format("response headers larger than %d bytes", kMaxHeaderBytes));
    return transportError(errbuf_[0] ? errbuf_ : curl_easy_strerror(result_));
  }
  void detach() {
    if (attached_) curl_multi_remove_handle(lane_->multi, lane_->easy);
    attached_ = false;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static int onPrereq(void* self, char*, char*, int, int);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Lane> lane_;
  std::stop_token token_;
  std::optional<std::stop_callback<Waker>> cancelWake_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  bool askGzip_ = true;  // no Range and no Accept-Encoding of the caller's
  bool attached_ = false;
  std::string url_;
  bool https_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // The current response.
  int code_ = 0;
  std::string statusLine_;
  std::string location_;
  std::vector<std::pair<std::string, std::string>> fields_;
  size_t fieldBytes_ = 0;
  bool headersTooLarge_ = false;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool discard_ = false;
  size_t discarded_ = 0;

  // Limits of the current request.
  std::optional<Clock::time_point> tlsStart_, requestSent_;

  // Decoded body bytes not yet read.
  std::vector<char> buf_;
  size_t head_ = 0;
  bool paused_ = false;
  std::optional<Error> readErr_;
};

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->code_ = 0;
    t->location_.clear();
    t->fields_.clear();
    t->fieldBytes_ = 0;
    t->headersDone_ = false;
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    std::string_view version = line.substr(5, line.size() - rest.size() - 5);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    while (rest.ends_with('\n') || rest.ends_with('\r')) rest.remove_suffix(1);
    for (size_t i = 0; i < 3 && i < rest.size() && std::isdigit((unsigned char)rest[i]); i++)
      t->code_ = t->code_ * 10 + (rest[i] - '0');
    // HTTP/2 and later carry no reason phrase: the standard one stands in.
    if (version.starts_with("1."))
      t->statusLine_ = std::string(rest);
    else
      t->statusLine_ = std::to_string(t->code_) + " " + std::string(statusText(t->code_));
  } else if (line == "\r\n" || line == "\n") {
    if (t->code_ >= 200) {
      t->headersDone_ = true;
      t->requestSent_.reset();
      // The body of a redirect that will be followed is nobody's data.
      if (isRedirect(t->code_) && !t->location_.empty()) t->discard_ = true;
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    // Kept for the caller, within a bound: the peer decides how many fields it sends.
    t->fieldBytes_ += line.size();
    if (t->fieldBytes_ > kMaxHeaderBytes) {
      t->headersTooLarge_ = true;
      return 0;
    }
    std::string_view name = trimSpace(line.substr(0, colon)), value = trimSpace(line.substr(colon + 1));
    if (lowerASCII(name) == "location") t->location_ = std::string(value);
    t->fields_.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->discard_) {
    t->discarded_ += len;
    return len;
  }
  if (t->buf_.size() - t->head_ >= kBodyBuffer) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->head_ == t->buf_.size()) {
    t->buf_.clear();
    t->head_ = 0;
  }
  t->buf_.insert(t->buf_.end(), data, data + len);
  return len;
}

int Transfer::onPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  // The connection (and its TLS) is ready and the request goes out now: the header limit starts.
  t->lane_->opening.clear();
  t->tlsStart_.reset();
  t->requestSent_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

Result<> Transfer::beginHop(const Target& target) {
  CURL* e = lane_->easy;
  curl_easy_reset(e);
  errbuf_[0] = '\0';
  code_ = 0;
  statusLine_.clear();
  location_.clear();
  fields_.clear();
  fieldBytes_ = 0;
  headersTooLarge_ = false;
  headersDone_ = done_ = discard_ = paused_ = false;
  discarded_ = 0;
  buf_.clear();
  head_ = 0;
  result_ = CURLE_OK;
  lane_->opening.clear();
  tlsStart_.reset();
  requestSent_.reset();
  https_ = target.scheme == "https";
  lane_->origin = target.origin();

  const HttpClientOptions& o = pool_->opts();
  std::string proxy = pool_->proxy().forURL(target.scheme, target.host, target.port);
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->share());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so that each hop gets its own proxy choice
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  // An explicit proxy (or none) and an empty exception list keep curl from reading the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  // Transfer compression is undone by the body as it is read, never ahead of the reader: curl's own decoder
  // would hold everything one network read inflates to while the transfer is paused.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (!o.caFile.empty()) {
    // Only the given authorities: no system directory of certificates besides them.
    curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, Lane::onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, lane_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, Lane::onClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, lane_.get());
  if (CURLMcode mc = curl_multi_add_handle(lane_->multi, e); mc != CURLM_OK)
    return fail(transportError(curl_multi_strerror(mc)));
  attached_ = true;
  return {};
}

Result<> Transfer::perform() {
  int running = 0;
  if (CURLMcode mc = curl_multi_perform(lane_->multi, &running); mc != CURLM_OK)
    return fail(transportError(curl_multi_strerror(mc)));
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(lane_->multi, &left))
    if (m->msg == CURLMSG_DONE && m->easy_handle == lane_->easy) {
      done_ = true;
      result_ = m->data.result;
    }
  return {};
}

Result<> Transfer::wait(std::chrono::milliseconds d) {
  if (token_.stop_requested()) return fail(errorf("Get %q: %w", url_, errCanceled));
  if (CURLMcode mc = curl_multi_poll(lane_->multi, nullptr, 0, int(d.count()), nullptr); mc != CURLM_OK)
    return fail(transportError(curl_multi_strerror(mc)));
  if (token_.stop_requested()) return fail(errorf("Get %q: %w", url_, errCanceled));
  return {};
}

Result<> Transfer::awaitHeaders() {
  const HttpClientOptions& o = pool_->opts();
  for (;;) {
    if (auto st = perform(); !st) return st;
    // A paused transfer has body bytes, so its headers are complete.
    if (headersDone_ || done_ || paused_) return {};
    auto now = Clock::now();
    // The handshake is timed from the moment the TCP connection stands until the request can go out.
    if (https_ && !tlsStart_ && lane_->tcpConnected()) tlsStart_ = now;
    std::optional<Clock::time_point> deadline;
    if (tlsStart_) {
      if (now - *tlsStart_ >= o.tlsHandshakeTimeout) return fail(transportError("TLS handshake timeout"));
      deadline = *tlsStart_ + o.tlsHandshakeTimeout;
    }
    if (requestSent_) {
      if (now - *requestSent_ >= o.responseHeaderTimeout)
        return fail(transportError("timeout awaiting response headers"));
      deadline = std::min(deadline.value_or(Clock::time_point::max()), *requestSent_ + o.responseHeaderTimeout);
    }
    auto d = std::chrono::milliseconds(1000);
    if (deadline)
      d = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now), std::chrono::milliseconds(1), d);
    if (auto st = wait(d); !st) return st;
  }
}

Result<HttpResponse> Transfer::start(const HttpRequest& req, Target target) {
  url_ = req.url;
  for (const auto& [name, value] : req.headers) {
    if (lowerASCII(name) == "range" || lowerASCII(name) == "accept-encoding") askGzip_ = false;
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (curl_slist* l = curl_slist_append(headers_, line.c_str()))
      headers_ = l;
    else
      return fail(transportError("out of memory"));
  }
  // "Name:" takes away a header curl would add: requests carry only the headers asked for.
  if (curl_slist* l = curl_slist_append(headers_, "Accept:"))
    headers_ = l;
  else
    return fail(transportError("out of memory"));
  if (askGzip_) {
    if (curl_slist* l = curl_slist_append(headers_, "Accept-Encoding: gzip"))
      headers_ = l;
    else
      return fail(transportError("out of memory"));
  }
  for (const auto& r : pool_->opts().resolve)
    if (curl_slist* l = curl_slist_append(resolve_, r.c_str())) resolve_ = l;

  int redirects = 0;
  for (;; redirects++) {
    if (auto st = beginHop(target); !st) return fail(st.error());
    if (auto st = awaitHeaders(); !st) return fail(st.error());
    // A transfer that failed after its headers still has a response; the body reports the failure.
    if (!headersDone_ && !paused_)
      return fail(done_ && result_ != CURLE_OK ? curlError() : transportError("empty reply from server"));
    if (!isRedirect(code_) || location_.empty()) break;

    // Resolved here rather than taken from curl, which works it out only once the redirect's body has ended.
    auto next = resolveLocation(url_, location_);
    if (!next) return fail(transportError(format("failed to parse Location header %q", location_)));
    std::string nextURL = *next;
    // Read a short redirect body so its connection can serve the next request; a body that stalls or runs
    // long only costs the connection, which is closed.
    for (auto slurpUntil = Clock::now() + pool_->opts().bodyIdleTimeout;;) {
      if (auto st = perform(); !st) return fail(st.error());
      if (done_ || discarded_ > kRedirectSlurp) break;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(slurpUntil - Clock::now());
      if (left.count() <= 0) break;
      if (auto st = wait(std::min(left, std::chrono::milliseconds(1000))); !st) return fail(st.error());
    }
    detach();
    if (redirects >= kMaxRedirects) {
      url_ = nextURL;
      return fail(transportError(kTooManyRedirects));
    }
    auto t = parseTarget(nextURL);
    if (!t) return fail(t.error());
    if (target.scheme == "https" && t->scheme == "http")
      return fail(transportError(format("%s: %s", kRedirectDowngrade, nextURL)));
    url_ = nextURL;
    target = *t;
  }
  HttpResponse resp;
  resp.status = code_;
  resp.statusLine = statusLine_;
  resp.headers = std::move(fields_);
  resp.redirects = redirects;
  return resp;
}

Result<size_t> Transfer::read(std::span<char> buf) {
  // The transfer moves only while it is read, so the idle limit runs from the start of this read.
  const auto idleUntil = Clock::now() + pool_->opts().bodyIdleTimeout;
  for (;;) {
    if (head_ < buf_.size()) {
      size_t n = std::min(buf.size(), buf_.size() - head_);
      std::memcpy(buf.data(), buf_.data() + head_, n);
      head_ += n;
      return n;
    }
    if (readErr_) return fail(*readErr_);
    if (done_) {
      if (result_ == CURLE_OK) return 0;
      readErr_ = curlError();
      continue;
    }
    if (token_.stop_requested()) {
      readErr_ = errorf("Get %q: %w", url_, errCanceled);
      continue;
    }
    if (paused_) {
      // The buffer is empty now; resuming hands the held data to onWrite again.
      paused_ = false;
      curl_easy_pause(lane_->easy, CURLPAUSE_CONT);
      continue;
    }
    if (auto st = perform(); !st) {
      readErr_ = st.error();
      continue;
    }
    if (head_ < buf_.size() || done_ || paused_) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(idleUntil - Clock::now());
    if (left.count() <= 0) {
      readErr_ = transportError(bodyIdleText(pool_->opts().bodyIdleTimeout));
      continue;
    }
    if (auto st = wait(std::min(left, std::chrono::milliseconds(1000))); !st) readErr_ = st.error();
  }
}

class CurlBody : public HttpBody {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    return t_->read(buf);
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(const HttpClientOptions& opts) : pool_(std::make_shared<Pool>(opts)) {}

  Result<HttpResponse> get(const Context& ctx, const HttpRequest& req) override {
    auto target = parseTarget(req.url);
    if (!target) return fail(target.error());
    if (ctx.cancelled()) return fail(errorf("Get %q: %w", req.url, errCanceled));
    auto lane = pool_->acquire(target->origin());
    if (!lane) return fail(errorf("Get %q: %s", req.url, "cannot create a curl handle"));
    auto t = std::make_unique<Transfer>(pool_, std::move(lane), ctx.token());
    auto resp = t->start(req, *target);
    if (!resp) return resp;
    bool gzipped = t->askedGzip() && lowerASCII(resp->header("Content-Encoding")) == "gzip";
    resp->body = std::make_unique<CurlBody>(std::move(t));
    if (gzipped) resp->body = gunzipBody(std::move(resp->body));
    return resp;
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& opts) {
  globalInit();
  return std::make_unique<CurlClient>(opts);
}

}  // namespace tarv
