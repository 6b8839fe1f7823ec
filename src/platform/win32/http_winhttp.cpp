// One GET of the Windows edition on WinHTTP, with the system's TLS. Its handles are asynchronous
// so that a step waits in pieces of at most 50 ms with the rules above the seam asked in between,
// as the Linux client waits: a cancel, the deadline or a silent server ends a request that WinHTTP
// would otherwise keep waiting (a head that trickles in for ever never ends a receive time-out).
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/http.h"
#include "platform/win32/win32_io.h"
#include "platform/win32/winhttp_tls.h"

namespace quor::platform {

struct HttpSession {
  HINTERNET internet = nullptr;
};

namespace {

constexpr DWORD kReadBufferBytes = 64 * 1024;
constexpr DWORD kMaxConnectionsPerServer = 16;

struct UrlParts {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring path;  // path and query
};

bool crack_url(const std::string& url, UrlParts& parts) {
  if (url.find('\0') != std::string::npos) return false;
  const std::wstring wide = win32::utf8_to_wide(url);
  if (wide.empty()) return false;
  URL_COMPONENTS components{};
  components.dwStructSize = sizeof components;
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  components.dwExtraInfoLength = static_cast<DWORD>(-1);
  components.dwSchemeLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &components)) {
    return false;
  }
  if (components.nScheme != INTERNET_SCHEME_HTTP && components.nScheme != INTERNET_SCHEME_HTTPS) {
    return false;
  }
  if (components.dwHostNameLength == 0) return false;
  parts.host.assign(components.lpszHostName, components.dwHostNameLength);
  parts.port = components.nPort;
  parts.secure = components.nScheme == INTERNET_SCHEME_HTTPS;
  parts.path.assign(components.lpszUrlPath, components.dwUrlPathLength);
  if (parts.path.empty()) parts.path = L"/";
  parts.path.append(components.lpszExtraInfo, components.dwExtraInfoLength);
  return true;
}

bool query_number(HINTERNET request, DWORD what, DWORD& value) {
  DWORD size = sizeof value;
  return ::WinHttpQueryHeaders(request, what | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                               WINHTTP_NO_HEADER_INDEX) != 0;
}

std::string query_text(HINTERNET request, DWORD what) {
  wchar_t buffer[128];
  DWORD size = sizeof buffer;
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  return win32::wide_to_utf8(std::wstring(buffer, size / sizeof(wchar_t)));
}

// "bytes 1000-4999/5000" -> 1000; false for anything without a first byte ("bytes */5000").
bool first_byte_of_range(std::string value, std::uint64_t& first) {
  if (value.size() < 5 || !iequals_ascii(value.substr(0, 5), "bytes")) return false;
  value = value.substr(5);
  const std::size_t start = value.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  value = value.substr(start);
  const std::size_t dash = value.find('-');
  if (dash == 0 || dash == std::string::npos) return false;
  for (char c : value.substr(0, dash)) {
    if (c < '0' || c > '9') return false;
  }
  first = parse_decimal_u64(value.substr(0, dash));
  return true;
}

// Whether the response came over HTTP/2: a system without it does not know the option, and its
// responses are HTTP/1.1.
bool came_multiplexed(HINTERNET request) {
  DWORD used = 0;
  DWORD size = sizeof used;
  return ::WinHttpQueryOption(request, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
         (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0;
}

HttpHead head_of(HINTERNET request) {
  HttpHead head;
  head.multiplexed = came_multiplexed(request);
  DWORD status = 0;
  if (query_number(request, WINHTTP_QUERY_STATUS_CODE, status)) {
    head.status = static_cast<std::int32_t>(status);
  }
  head.content_length = parse_decimal_u64(query_text(request, WINHTTP_QUERY_CONTENT_LENGTH));
  head.has_content_range =
      first_byte_of_range(query_text(request, WINHTTP_QUERY_CONTENT_RANGE),
                          head.content_range_start);
  return head;
}

// What WinHTTP reports about one request. Its callbacks run on WinHTTP's own threads; the thread
// of http_get waits for them in steps, so that the rules' look comes at least every 50 ms however
// long the server keeps quiet. A request that is stopped may still have an operation under way
// (reading into `buffer`), so the exchange lives until WinHTTP says that the request handle is
// gone, and the last callback frees it.
struct Exchange {
  Exchange() : step_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
               activity(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
               buffer(kReadBufferBytes) {}
  ~Exchange() {
    if (step_done != nullptr) ::CloseHandle(step_done);
    if (activity != nullptr) ::CloseHandle(activity);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  HANDLE step_done;  // the operation under way has ended
  HANDLE activity;   // the request went out, or bytes of the response came in
  std::atomic<bool> active{false};
  // Written by the callback before it sets step_done, read by the waiting thread after.
  bool failed = false;
  DWORD error = 0;
  DWORD bytes = 0;  // available (query) or read (read)
  // What the secure-failure notification said of the server's certificate, before the error.
  DWORD secure_flags = 0;
  bool not_yet_valid = false;
  // Where the last redirect WinHTTP followed led (empty: none).
  std::wstring redirected_to;
  std::vector<char> buffer;
};

// Whether the server's certificate has yet to begin its validity. WinHTTP flags both ends of a
// certificate's dates alike; mostly it has expired, but a clock set back makes every certificate
// look early, and the player is better told which.
bool not_valid_yet(HINTERNET request) {
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
      certificate == nullptr) {
    return false;
  }
  const bool early = ::CertVerifyTimeValidity(nullptr, certificate->pCertInfo) < 0;
  ::CertFreeCertificateContext(certificate);
  return early;
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD length) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (exchange == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete exchange;
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      exchange->active = true;
      ::SetEvent(exchange->activity);
      return;
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      if (info != nullptr) {
        const auto* url = static_cast<const wchar_t*>(info);
        exchange->redirected_to.assign(url, std::find(url, url + length, L'\0'));
      }
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // Comes before the request error that ends the step.
      if (info == nullptr) return;
      exchange->secure_flags = *static_cast<const DWORD*>(info);
      if (exchange->secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
        exchange->not_yet_valid = not_valid_yet(handle);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      exchange->failed = true;
      exchange->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange->bytes = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  ::SetEvent(exchange->step_done);
}

constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                 WINHTTP_CALLBACK_FLAG_HANDLES |
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                 WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                 WINHTTP_CALLBACK_FLAG_REDIRECT;

// The request and connection handles, closed when http_get returns however it ends; closing
// the request cancels an operation still under way.
class Request {
 public:
  Request(HINTERNET connection, HINTERNET handle)
      : connection_(connection), handle_(handle), exchange_(new Exchange) {}
  ~Request() {
    ::WinHttpCloseHandle(handle_);
    if (!tied_) delete exchange_;
    ::WinHttpCloseHandle(connection_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  HINTERNET handle() const { return handle_; }
  Exchange& exchange() { return *exchange_; }

  // Ties the callbacks to the exchange; false when the handle cannot take them.
  bool watch() {
    if (exchange_->step_done == nullptr || exchange_->activity == nullptr) return false;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange_);
    tied_ = ::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
            ::WinHttpSetStatusCallback(handle_, on_status, kNotifications, 0) !=
                WINHTTP_INVALID_STATUS_CALLBACK;
    return tied_;
  }

  // Arms the exchange for the next operation.
  void begin_step() {
    exchange_->failed = false;
    exchange_->error = 0;
    exchange_->bytes = 0;
    exchange_->secure_flags = 0;
    exchange_->not_yet_valid = false;
    ::ResetEvent(exchange_->step_done);
  }

 private:
  HINTERNET connection_;
  HINTERNET handle_;
  Exchange* exchange_;
  bool tied_ = false;  // once tied, the exchange is WinHTTP's to free
};

enum class Step { done, failed, stopped };

// Waits for the operation just started, passing on its activity. `started` is what the call that
// started it returned: false means it failed at once, with its error in GetLastError().
Step finish_step(Request& request, BOOL started, const HttpHandlers& handlers) {
  Exchange& exchange = request.exchange();
  if (!started) {
    exchange.failed = true;
    exchange.error = ::GetLastError();
    return Step::failed;
  }
  const HANDLE events[] = {exchange.step_done, exchange.activity};
  for (;;) {
    if (exchange.active.exchange(false)) handlers.on_activity();
    if (::WaitForSingleObject(exchange.step_done, 0) == WAIT_OBJECT_0) break;
    const std::int64_t wait_ms = handlers.next_look();
    if (wait_ms < 0) return Step::stopped;
    ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(wait_ms));
  }
  return exchange.failed ? Step::failed : Step::done;
}

HttpOutcome ended(HttpEnd end, Request& request, Step step) {
  if (step == Step::stopped) return {HttpEnd::stopped, 0};
  return {end, request.exchange().error};
}

// The host the request went to last: WinHTTP follows redirects itself, perhaps to another host.
std::string last_host(const Exchange& exchange, const std::wstring& requested) {
  UrlParts parts;
  if (!exchange.redirected_to.empty() &&
      crack_url(win32::wide_to_utf8(exchange.redirected_to), parts)) {
    return win32::wide_to_utf8(parts.host);
  }
  return win32::wide_to_utf8(requested);
}

// The end of a request that failed before its head; a secure connection that did not come about
// says why, as far as WinHTTP tells, and for which host.
HttpOutcome request_ended(Request& request, Step step, const std::wstring& requested_host) {
  const Exchange& exchange = request.exchange();
  if (step == Step::failed) {
    if (const std::optional<TlsFailure> tls = win32::winhttp_tls_failure(
            exchange.error, exchange.secure_flags, exchange.not_yet_valid)) {
      return {HttpEnd::tls_failed, exchange.error, *tls, last_host(exchange, requested_host)};
    }
  }
  return ended(HttpEnd::request_failed, request, step);
}

// The body, read until WinHTTP reports its end.
HttpOutcome read_body(Request& request, const HttpHead& head, const HttpHandlers& handlers) {
  std::uint64_t received = 0;
  // A connection closed before the announced length is a short body, not a failed read.
  const auto broken = [&](HttpEnd end, Step step) {
    const DWORD error = request.exchange().error;
    if (step == Step::failed && error == ERROR_WINHTTP_CONNECTION_ERROR &&
        head.content_length != 0 && received < head.content_length) {
      return HttpOutcome{HttpEnd::cut_short, error};
    }
    return ended(end, request, step);
  };
  std::vector<char>& buffer = request.exchange().buffer;
  for (;;) {
    if (handlers.next_look() < 0) return {HttpEnd::stopped, 0};
    request.begin_step();
    Step step = finish_step(request, ::WinHttpQueryDataAvailable(request.handle(), nullptr),
                            handlers);
    if (step != Step::done) return broken(HttpEnd::query_failed, step);
    const DWORD available = request.exchange().bytes;
    if (available == 0) return {HttpEnd::complete, 0};
    const DWORD wanted = available < kReadBufferBytes ? available : kReadBufferBytes;
    request.begin_step();
    step = finish_step(request,
                       ::WinHttpReadData(request.handle(), buffer.data(), wanted, nullptr),
                       handlers);
    if (step != Step::done) return broken(HttpEnd::read_failed, step);
    const DWORD got = request.exchange().bytes;
    if (got == 0) return {HttpEnd::complete, 0};
    received += got;
    handlers.on_activity();
    if (!handlers.on_body(buffer.data(), got)) return {HttpEnd::stopped, 0};
  }
}

}  // namespace

HttpSession* open_http_session(const std::string& user_agent) {
  // No proxy, ever. Asynchronous handles: a request waits in steps, so that cancellation and
  // the deadline are looked at while a server keeps it waiting.
  const HINTERNET internet =
      ::WinHttpOpen(win32::utf8_to_wide(user_agent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (internet == nullptr) return nullptr;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(internet, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(internet, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  DWORD connections = kMaxConnectionsPerServer;
  ::WinHttpSetOption(internet, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections,
                     sizeof connections);
  return new HttpSession{internet};
}

void close_http_session(HttpSession*& session) {
  if (session == nullptr) return;
  ::WinHttpCloseHandle(session->internet);
  delete session;
  session = nullptr;
}

bool is_requestable_url(const std::string& url) {
  UrlParts parts;
  return crack_url(url, parts);
}

HttpOutcome http_get(HttpSession& session, const HttpRequest& request,
                     const HttpHandlers& handlers) {
  UrlParts parts;
  if (!crack_url(request.url, parts)) return {HttpEnd::open_failed, ERROR_WINHTTP_INVALID_URL};
  const HINTERNET connection = ::WinHttpConnect(session.internet, parts.host.c_str(), parts.port, 0);
  if (connection == nullptr) return {HttpEnd::connect_failed, ::GetLastError()};
  const HINTERNET handle = ::WinHttpOpenRequest(
      connection, L"GET", parts.path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, parts.secure ? WINHTTP_FLAG_SECURE : 0);
  if (handle == nullptr) {
    const DWORD error = ::GetLastError();
    ::WinHttpCloseHandle(connection);
    return {HttpEnd::open_failed, error};
  }
  Request req(connection, handle);
  if (!req.watch()) return {HttpEnd::open_failed, ::GetLastError()};
  // HTTP/2 where the system offers it (Windows 10 1607 on); elsewhere the option is refused and
  // the request goes as HTTP/1.1.
  DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
  ::WinHttpSetOption(handle, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
  // Name resolution and connecting are WinHTTP's to time; once the request is on its way the
  // rules watch the silence themselves (WinHTTP's own limit would race them with its own error).
  const int timeout = request.timeout_ms > 0 ? request.timeout_ms : 0;
  ::WinHttpSetTimeouts(handle, timeout, timeout, 0, 0);

  std::wstring range;
  if (request.range_start > 0) {
    range = L"Range: bytes=" + std::to_wstring(request.range_start) + L"-\r\n";
  }
  if (handlers.next_look() < 0) return {HttpEnd::stopped, 0};
  req.begin_step();
  Step step = finish_step(
      req,
      ::WinHttpSendRequest(handle, range.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : range.c_str(),
                           range.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA,
                           0, 0, reinterpret_cast<DWORD_PTR>(&req.exchange())),
      handlers);
  if (step != Step::done) return request_ended(req, step, parts.host);
  handlers.on_activity();
  req.begin_step();
  // A redirect followed here may lead to another host and its own secure connection.
  step = finish_step(req, ::WinHttpReceiveResponse(handle, nullptr), handlers);
  if (step != Step::done) return request_ended(req, step, parts.host);
  handlers.on_activity();
  const HttpHead head = head_of(handle);
  if (!handlers.on_head(head)) return {HttpEnd::stopped, 0};
  return read_body(req, head, handlers);
}

std::uint32_t http_timed_out_code() { return ERROR_WINHTTP_TIMEOUT; }
std::uint32_t http_bad_reply_code() { return ERROR_WINHTTP_INVALID_SERVER_RESPONSE; }

}  // namespace quor::platform
