// The HTTP client on WinHTTP: one synchronous session for direct requests and one for each proxy, shared by all
// threads, requests cancelled by closing their handle, our own TLS-handshake and response-header deadlines, and gzip
// decoded with zlib.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/win32.h"
#include "platform/http_client.h"
#include "platform/http_common.h"
#include "platform/winhttp_error.h"

namespace tarv {
namespace {

using Clock = std::chrono::steady_clock;

// Kept-alive connections left idle this long are not reused.
constexpr auto kIdleConnection = std::chrono::seconds(30);
// WinHTTP's own default for writing the request; nothing of ours is meant to limit it.
constexpr DWORD kSendTimeoutMs = 30'000;
// Wine's WinHTTP reports its timeouts as the socket's WSAETIMEDOUT instead of ERROR_WINHTTP_TIMEOUT.
constexpr DWORD kWineTimeout = 10060;

// Every WinHTTP error a request can end with, by name and with a short reason the player can act on: the
// system's own text is generic ("A security error occurred"), localised, and absent under Wine.
struct winhttpError {
  DWORD code;
  std::string_view name, text;
};
#define TARV_WINHTTP_ERROR(name, text) \
  { name, #name, text }
constexpr winhttpError kWinhttpErrors[] = {
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_OUT_OF_HANDLES, "не хватает дескрипторов WinHTTP"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_TIMEOUT, "сервер не ответил вовремя"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_INTERNAL_ERROR, "внутренняя ошибка WinHTTP"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_URL, "неверный адрес"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "адрес не начинается с http:// или https://"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_NAME_NOT_RESOLVED, "не найден адрес сервера"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_OPTION, "внутренняя ошибка: неверный параметр WinHTTP"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_OPTION_NOT_SETTABLE, "внутренняя ошибка: параметр WinHTTP не меняется"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SHUTDOWN, "WinHTTP завершает работу"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_LOGIN_FAILURE, "прокси или сервер не принял имя и пароль"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_OPERATION_CANCELLED, "запрос прерван"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, "внутренняя ошибка: не тот дескриптор WinHTTP"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "внутренняя ошибка: дескриптор WinHTTP не готов"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CANNOT_CONNECT, "сервер не принимает соединение"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CONNECTION_ERROR, "соединение с сервером оборвалось"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_RESEND_REQUEST, "запрос нужно отправить заново"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "сертификат сервера просрочен или ещё не действует"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "сертификат выдан не на имя этого сервера"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "сервер требует сертификат клиента"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_INVALID_CA, "сертификат сервера выдан неизвестным центром сертификации"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "не удалось проверить, не отозван ли сертификат сервера"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN, "внутренняя ошибка: вызов WinHTTP до открытия"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND, "внутренняя ошибка: вызов WinHTTP до отправки"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND, "внутренняя ошибка: вызов WinHTTP после отправки"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN, "внутренняя ошибка: вызов WinHTTP после открытия"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_HEADER_NOT_FOUND, "в ответе сервера нет нужного заголовка"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "сервер ответил не по протоколу HTTP"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_HEADER, "неверный заголовок запроса"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_QUERY_REQUEST, "внутренняя ошибка: неверный запрос заголовка"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_HEADER_ALREADY_EXISTS, "заголовок запроса повторяется"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_REDIRECT_FAILED, "перенаправление не удалось"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "не удалось установить защищённое соединение (TLS)"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "ошибка в сценарии настройки прокси"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, "не удалось загрузить сценарий настройки прокси"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_INVALID_CERT, "сертификат сервера недействителен"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_CERT_REVOKED, "сертификат сервера отозван"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_NOT_INITIALIZED, "WinHTTP не запущен"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_FAILURE, "сертификат сервера не прошёл проверку"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE, "неизвестный вид сценария настройки прокси"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR, "сценарий настройки прокси завершился с ошибкой"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR, "служба настройки прокси не отвечает"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, "сертификат сервера не предназначен для него"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_AUTODETECTION_FAILED, "не удалось найти настройки прокси"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "в ответе сервера слишком много заголовков"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "заголовки ответа сервера слишком длинные"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW, "неверное деление ответа сервера на части"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "ответ сервера слишком длинный"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY, "у сертификата клиента нет закрытого ключа"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY, "нет доступа к закрытому ключу клиента"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY, "прокси требует сертификат клиента"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_FAILURE_PROXY, "сертификат прокси не прошёл проверку"),
    TARV_WINHTTP_ERROR(ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH, "сервер не поддерживает нужную версию HTTP"),
    // Wine's WinHTTP passes its socket's timeout on as it is.
    {kWineTimeout, "WSAETIMEDOUT", "сервер не ответил вовремя"},
};
#undef TARV_WINHTTP_ERROR

std::string winhttpText(DWORD code) { return winhttpErrorText(code); }

// Why a request was stopped from outside its own thread.
enum class Abort { none, canceled, tlsTimeout, headerTimeout };

// A request handle that another thread may close to stop the call in progress on it: closing the handle
// is how WinHTTP cancels a synchronous call. The handle is closed at most once, and never used after.
class Call {
 public:
  explicit Call(HINTERNET h) : h_(h) {}
  ~Call() {
    if (!closed_) WinHttpCloseHandle(h_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Stops the request: a call in progress fails at once, later calls are not made. The first reason wins.
  void abort(Abort why) {
    HINTERNET toClose = nullptr;
    {
      std::lock_guard lock(mu_);
      if (why_ != Abort::none) return;
      why_ = why;
      if (busy_ && !closed_) {
        toClose = h_;
        closed_ = true;
      }
    }
    // Outside the lock: the call that fails may be reporting status to us on its thread.
    if (toClose) WinHttpCloseHandle(toClose);
  }

  Abort why() const {
    std::lock_guard lock(mu_);
    return why_;
  }

  // Runs f on the handle unless the request was stopped; 0 or the error code.
  template <class F>
  DWORD run(F&& f) {
    {
      std::lock_guard lock(mu_);
      if (why_ != Abort::none) return ERROR_WINHTTP_OPERATION_CANCELLED;
      busy_ = true;
    }
    DWORD err = f(h_) ? 0 : GetLastError();
    std::lock_guard lock(mu_);
    busy_ = false;
    if (why_ != Abort::none && err == 0) err = ERROR_WINHTTP_OPERATION_CANCELLED;
    return err;
  }

  HINTERNET handle() const { return h_; }

 private:
  mutable std::mutex mu_;
  HINTERNET h_;
  bool busy_ = false, closed_ = false;
  Abort why_ = Abort::none;
};

// One thread that stops requests whose TLS handshake or response headers are late. No lock is held while a
// request is being stopped, since closing its handle may wait for the thread that reports its progress to us.
class Watchdog {
 public:
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void arm(Call* c, Clock::time_point at, Abort why) {
    std::lock_guard lock(mu_);
    entries_[c] = {at, why};
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
  }

  // With settle, also waits for a stop of c already under way, so that none comes afterwards.
  void disarm(Call* c, bool settle) {
    std::unique_lock lock(mu_);
    entries_.erase(c);
    if (settle) cv_.wait(lock, [&] { return stopping_ != c; });
  }

 private:
  struct Entry {
    Clock::time_point at;
    Abort why;
  };

  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      if (Clock::now() < next->second.at) {
        cv_.wait_until(lock, next->second.at);
        continue;
      }
      Call* c = next->first;
      Abort why = next->second.why;
      entries_.erase(next);
      stopping_ = c;
      lock.unlock();
      c->abort(why);
      lock.lock();
      stopping_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Call*, Entry> entries_;
  Call* stopping_ = nullptr;
  std::thread thread_;
  bool stop_ = false;
};

struct SessionHandle {
  HINTERNET h;
  ~SessionHandle() { WinHttpCloseHandle(h); }
};

// What the client and its open bodies share.
struct Shared {
  HttpClientOptions opts;
  ProxyConfig proxy = ProxyConfig::fromEnvironment();
  Watchdog watchdog;

  // The sessions by proxy ("host:port"; empty for direct requests), each with its requests in flight.
  struct Slot {
    std::shared_ptr<SessionHandle> session;
    int active = 0;
    Clock::time_point idleSince;
  };
  std::mutex mu;
  std::map<std::wstring, Slot> slots;
};

// The proxy is a property of the session, the one place both Windows and Wine take it from: each request goes
// to the session of the proxy the environment chose for it (or the direct one), never the system's settings.
// The choice is made before (NO_PROXY, loopback), so a proxy's session has no bypass list of its own. No agent
// name, so that no User-Agent header is sent: requests carry only the headers asked for.
Result<std::shared_ptr<SessionHandle>> openSession(const std::wstring& proxy) {
  HINTERNET h =
      proxy.empty()
          ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
          : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h) return fail(Error(winhttpText(GetLastError())));
  // Options the system does not know (older Windows, Wine) are left at their defaults.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  return std::make_shared<SessionHandle>(h);
}

// Holds the shared session of one proxy (or of direct requests) for one request and its body. A session whose
// connections all sat idle for longer than the idle limit is replaced, which closes those connections: WinHTTP
// has no setting for it.
class Lease {
 public:
  static Result<Lease> take(const std::shared_ptr<Shared>& s, const std::wstring& proxy) {
    std::lock_guard lock(s->mu);
    Shared::Slot& slot = s->slots[proxy];
    if (slot.session && slot.active == 0 && Clock::now() - slot.idleSince >= kIdleConnection) slot.session.reset();
    if (!slot.session) {
      auto fresh = openSession(proxy);
      if (!fresh) return fail(fresh.error());
      slot.session = *fresh;
    }
    slot.active++;
    return Lease(s, &slot, slot.session);
  }
  Lease(Lease&& o) noexcept : shared_(std::move(o.shared_)), slot_(o.slot_), session_(std::move(o.session_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mu);
    if (--slot_->active == 0) slot_->idleSince = Clock::now();
  }
  HINTERNET session() const { return session_->h; }

 private:
  // Slots are never erased, so the pointer stays valid while the client lives.
  Lease(std::shared_ptr<Shared> s, Shared::Slot* slot, std::shared_ptr<SessionHandle> h)
      : shared_(std::move(s)), slot_(slot), session_(std::move(h)) {}
  std::shared_ptr<Shared> shared_;
  Shared::Slot* slot_ = nullptr;
  std::shared_ptr<SessionHandle> session_;
};

// One request from its start to the end of its body. Members are destroyed in reverse order: the stop
// callback first, then the request handle, the connection handle and finally the session lease.
struct Request {
  Request(std::shared_ptr<Shared> s, Lease l, std::string u)
      : shared(std::move(s)), lease(std::move(l)), url(std::move(u)) {}
  ~Request() {
    onStop.reset();
    if (call) shared->watchdog.disarm(call.get(), true);
    call.reset();
    if (connect) WinHttpCloseHandle(connect);
  }

  std::shared_ptr<Shared> shared;
  Lease lease;
  std::string url;
  HINTERNET connect = nullptr;
  std::unique_ptr<Call> call;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::stop_token token;
  bool secure = false;  // the request goes over HTTPS
  int64_t contentLength = -1;
  int64_t received = 0;

  Error error(DWORD code) const {
    if (token.stop_requested()) return errorf("Get %q: %w", url, errCanceled);
    switch (call ? call->why() : Abort::none) {
      case Abort::canceled:
        return errorf("Get %q: %w", url, errCanceled);
      case Abort::tlsTimeout:
        return errorf("Get %q: TLS handshake timeout", url);
      case Abort::headerTimeout:
        return errorf("Get %q: timeout awaiting response headers", url);
      case Abort::none:
        break;
    }
    return errorf("Get %q: %s", url, winhttpText(code));
  }
};

// Deadlines follow the request's progress as WinHTTP reports it, on the thread making the call.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* r = reinterpret_cast<Request*>(context);
  if (!r || !r->call) return;
  Watchdog& wd = r->shared->watchdog;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      // The handshake of a new TLS connection follows the TCP connect.
      if (r->secure) wd.arm(r->call.get(), Clock::now() + r->shared->opts.tlsHandshakeTimeout, Abort::tlsTimeout);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      wd.disarm(r->call.get(), false);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      wd.arm(r->call.get(), Clock::now() + r->shared->opts.responseHeaderTimeout, Abort::headerTimeout);
      break;
  }
}

Result<std::string> queryHeader(Request& r, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(r.call->handle(), info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  DWORD err = GetLastError();
  if (err == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::string();
  if (err != ERROR_INSUFFICIENT_BUFFER) return fail(r.error(err));
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(r.call->handle(), info, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return fail(r.error(GetLastError()));
  buf.resize(size / sizeof(wchar_t));
  return win32::narrow(buf);
}

class WinHttpBody : public HttpBody {
 public:
  explicit WinHttpBody(std::unique_ptr<Request> r) : r_(std::move(r)) {}

  Result<size_t> read(std::span<char> buf) override {
    if (buf.empty()) return size_t(0);
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(buf.size(), 1u << 30));
    if (DWORD err = r_->call->run([&](HINTERNET h) { return WinHttpReadData(h, buf.data(), want, &n); })) {
      // The receive timeout set once the headers are in is the body's idle limit.
      if ((err == ERROR_WINHTTP_TIMEOUT || err == kWineTimeout) && !r_->token.stop_requested())
        return fail(errorf("Get %q: %s", r_->url, bodyIdleText(r_->shared->opts.bodyIdleTimeout)));
      return fail(r_->error(err));
    }
    if (n == 0) {
      if (r_->contentLength >= 0 && r_->received < r_->contentLength)
        return fail(errorf("Get %q: unexpected EOF", r_->url));
      return size_t(0);
    }
    r_->received += n;
    return size_t(n);
  }

 private:
  std::unique_ptr<Request> r_;
};

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

bool hasHeader(const HttpRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return lowerASCII(h.first) == lowerASCII(name); });
}

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(const HttpClientOptions& opts) : shared_(std::make_shared<Shared>()) { shared_->opts = opts; }

  Result<HttpResponse> get(const Context& ctx, const HttpRequest& req) override {
    if (ctx.cancelled()) return fail(errorf("Get %q: %w", req.url, errCanceled));
    if (!shared_->opts.caFile.empty())
      return fail(errorf("Get %q: a certificate authority file is not supported with WinHTTP", req.url));

    // Transfer compression is asked for only without a range, and then undone here.
    std::wstring headers;
    for (const auto& [name, value] : req.headers) headers += win32::widen(name + ": " + value + "\r\n");
    bool askGzip = !hasHeader(req, "Range") && !hasHeader(req, "Accept-Encoding");
    if (askGzip) headers += L"Accept-Encoding: gzip\r\n";

    // Redirects are followed here rather than by WinHTTP, so that each hop gets its own proxy choice.
    std::string url = req.url;
    for (int redirects = 0;; redirects++) {
      auto sent = send(ctx, url, headers);
      if (!sent) return fail(sent.error());
      std::unique_ptr<Request> r = std::move(*sent);
      HINTERNET h = r->call->handle();

      DWORD code = 0, size = sizeof code;
      if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &code, &size, WINHTTP_NO_HEADER_INDEX))
        return fail(r->error(GetLastError()));
      auto raw = queryHeader(*r, WINHTTP_QUERY_RAW_HEADERS_CRLF);
      if (!raw) return fail(raw.error());
      std::vector<std::pair<std::string, std::string>> fields = parseHeaderLines(*raw);
      if (std::string location(findHeader(fields, "Location")); isRedirect(int(code)) && !location.empty()) {
        auto next = resolveLocation(url, location);
        if (!next) return fail(errorf("Get %q: failed to parse Location header %q", url, location));
        if (redirects >= kMaxRedirects) return fail(errorf("Get %q: %s", *next, kTooManyRedirects));
        if (r->secure && lowerASCII(*next).starts_with("http:"))
          return fail(errorf("Get %q: %s: %s", url, kRedirectDowngrade, *next));
        url = *next;
        continue;
      }
      return respond(std::move(r), int(code), std::move(fields), askGzip, redirects);
    }
  }

 private:
  // Opens the request for one hop and sends it; returns once its response headers are in.
  Result<std::unique_ptr<Request>> send(const Context& ctx, const std::string& url, const std::wstring& headers) {
    std::wstring wurl = win32::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), DWORD(wurl.size()), 0, &parts))
      return fail(errorf("Get %q: %s", url, winhttpText(GetLastError())));
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                          std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";
    bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    std::string scheme = secure ? "https" : "http";
    std::string proxyText = shared_->proxy.forURL(scheme, win32::narrow(host), std::to_string(parts.nPort));
    std::optional<ProxyURL> proxy;
    if (!proxyText.empty()) {
      auto p = parseProxyURL(proxyText);
      if (!p) return fail(errorf("Get %q: %w", url, p.error()));
      // WinHTTP talks plain HTTP to its proxies (tunnelling TLS through CONNECT) and knows no SOCKS.
      if (p->scheme != "http")
        return fail(
            errorf("Get %q: прокси из %s со схемой %s:// не поддерживается: сборка для Windows работает "
                   "только с прокси http://",
                   url, shared_->proxy.variable(scheme), p->scheme));
      proxy = *p;
    }

    std::wstring proxyServer;
    if (proxy)
      proxyServer = win32::widen((proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host) +
                                 ":" + std::to_string(proxy->port));
    auto lease = Lease::take(shared_, proxyServer);
    if (!lease) return fail(errorf("Get %q: %s", url, lease.error().message()));
    auto r = std::make_unique<Request>(shared_, std::move(*lease), url);
    r->secure = secure;
    r->token = ctx.token();
    r->connect = WinHttpConnect(r->lease.session(), host.c_str(), parts.nPort, 0);
    if (!r->connect) return fail(r->error(GetLastError()));
    HINTERNET h = WinHttpOpenRequest(r->connect, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (!h) return fail(r->error(GetLastError()));
    r->call = std::make_unique<Call>(h);
    if (auto st = configure(*r, proxy); !st) return fail(st.error());

    // Closing the handle ends a call in progress; under Wine it does not, and the call runs to its own end.
    r->onStop.emplace(ctx.token(), std::function<void()>([c = r->call.get()] { c->abort(Abort::canceled); }));
    DWORD err = r->call->run([&](HINTERNET req) {
      return WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                DWORD(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    });
    if (!err) err = r->call->run([](HINTERNET req) { return WinHttpReceiveResponse(req, nullptr); });
    shared_->watchdog.disarm(r->call.get(), true);
    if (err) return fail(r->error(err));
    // A deadline or a cancellation that struck just as the headers arrived still counts.
    if (r->token.stop_requested() || r->call->why() != Abort::none)
      return fail(r->error(ERROR_WINHTTP_OPERATION_CANCELLED));

    // Each body read may wait for its next byte up to the idle limit.
    WinHttpSetTimeouts(h, 0, 0, kSendTimeoutMs, int(shared_->opts.bodyIdleTimeout.count()));
    return r;
  }

  // The response of the last hop, its body read through r.
  Result<HttpResponse> respond(std::unique_ptr<Request> r, int code,
                               std::vector<std::pair<std::string, std::string>> fields, bool askGzip, int redirects) {
    auto reason = queryHeader(*r, WINHTTP_QUERY_STATUS_TEXT);
    if (!reason) return fail(reason.error());
    auto encoding = queryHeader(*r, WINHTTP_QUERY_CONTENT_ENCODING);
    if (!encoding) return fail(encoding.error());
    auto length = queryHeader(*r, WINHTTP_QUERY_CONTENT_LENGTH);
    if (!length) return fail(length.error());
    if (!length->empty() && length->size() < 19 &&
        std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; }))
      r->contentLength = std::stoll(*length);

    HttpResponse resp;
    resp.status = code;
    // HTTP/2 has no reason phrase: the standard one stands in.
    resp.statusLine = std::to_string(code) + " " + (reason->empty() ? std::string(statusText(code)) : *reason);
    resp.headers = std::move(fields);
    resp.redirects = redirects;
    std::unique_ptr<HttpBody> body = std::make_unique<WinHttpBody>(std::move(r));
    if (askGzip && lowerASCII(*encoding) == "gzip") body = gunzipBody(std::move(body));
    resp.body = std::move(body);
    return resp;
  }

  Result<> configure(Request& r, const std::optional<ProxyURL>& proxy) {
    HINTERNET h = r.call->handle();
    auto setDword = [&](DWORD option, DWORD value) { return WinHttpSetOption(h, option, &value, sizeof value); };
    // The proxy itself is the session's; its credentials are the request's.
    if (proxy) {
      if (!proxy->user.empty()) {
        std::wstring user = win32::widen(proxy->user), pass = win32::widen(proxy->password);
        WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, user.data(), DWORD(user.size()));
        WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, pass.data(), DWORD(pass.size()));
      }
    }
    // Redirects come back to us as responses (get follows them).
    setDword(WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS);
    setDword(WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
    setDword(WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);
    // No connect limit of our own; the system's own TCP limit applies. The response headers have their
    // limit from WinHTTP as well as from the watchdog, which Wine cannot honour by closing the handle.
    DWORD headerMs = DWORD(r.shared->opts.responseHeaderTimeout.count());
    if (!WinHttpSetTimeouts(h, 0, 0, kSendTimeoutMs, int(headerMs))) return fail(r.error(GetLastError()));
    setDword(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, headerMs);

    DWORD_PTR self = reinterpret_cast<DWORD_PTR>(&r);
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self)) return fail(r.error(GetLastError()));
    DWORD events = WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
    if (WinHttpSetStatusCallback(h, onStatus, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return fail(r.error(GetLastError()));
    return {};
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::string winhttpErrorText(uint32_t code) {
  for (const auto& e : kWinhttpErrors)
    if (e.code == code) return std::string(e.name) + ": " + std::string(e.text);
  // Not WinHTTP's own: a socket's or the system's, whose message table the system has.
  return win32::errorText(code);
}

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& opts) {
  return std::make_unique<WinHttpClient>(opts);
}

}  // namespace tarv
