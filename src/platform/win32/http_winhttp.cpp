// One GET of the Windows edition on WinHTTP in synchronous mode, with the system's TLS. The rules
// above the seam are asked before every blocking step; a step blocked inside WinHTTP ends by the
// receive time-out set on the request (no byte for timeout_ms), not by the 50 ms look the Linux
// client can make while it waits.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/http.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

struct HttpSession {
  HINTERNET internet = nullptr;
};

namespace {

constexpr DWORD kReadBufferBytes = 64 * 1024;
constexpr DWORD kMaxConnectionsPerServer = 16;

struct HandleCloser {
  void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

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

HttpHead head_of(HINTERNET request) {
  HttpHead head;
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

HttpOutcome failed(HttpEnd end) { return {end, ::GetLastError()}; }

// The body, read until WinHTTP reports its end.
HttpOutcome read_body(HINTERNET request, const HttpHead& head, const HttpHandlers& handlers) {
  std::vector<char> buffer(kReadBufferBytes);
  std::uint64_t received = 0;
  // A connection closed before the announced length is a short body, not a failed read.
  const auto broken = [&](HttpEnd end) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_WINHTTP_CONNECTION_ERROR && head.content_length != 0 &&
        received < head.content_length) {
      return HttpOutcome{HttpEnd::cut_short, error};
    }
    return HttpOutcome{end, error};
  };
  for (;;) {
    if (handlers.next_look() < 0) return {HttpEnd::stopped, 0};
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available)) return broken(HttpEnd::query_failed);
    if (available == 0) return {HttpEnd::complete, 0};
    DWORD got = 0;
    const DWORD wanted = available < kReadBufferBytes ? available : kReadBufferBytes;
    if (!::WinHttpReadData(request, buffer.data(), wanted, &got)) {
      return broken(HttpEnd::read_failed);
    }
    if (got == 0) return {HttpEnd::complete, 0};
    received += got;
    handlers.on_activity();
    if (!handlers.on_body(buffer.data(), got)) return {HttpEnd::stopped, 0};
  }
}

}  // namespace

HttpSession* open_http_session(const std::string& user_agent) {
  // No proxy, ever; synchronous handles.
  const HINTERNET internet =
      ::WinHttpOpen(win32::utf8_to_wide(user_agent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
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
  Handle connection(::WinHttpConnect(session.internet, parts.host.c_str(), parts.port, 0));
  if (!connection) return failed(HttpEnd::connect_failed);
  Handle handle(::WinHttpOpenRequest(connection.get(), L"GET", parts.path.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     parts.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return failed(HttpEnd::open_failed);
  const HINTERNET req = handle.get();
  const int timeout = request.timeout_ms > 0 ? request.timeout_ms : 0;
  ::WinHttpSetTimeouts(req, timeout, timeout, timeout, timeout);

  std::wstring range;
  if (request.range_start > 0) {
    range = L"Range: bytes=" + std::to_wstring(request.range_start) + L"-\r\n";
  }
  if (handlers.next_look() < 0) return {HttpEnd::stopped, 0};
  if (!::WinHttpSendRequest(req, range.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : range.c_str(),
                            range.empty() ? 0 : static_cast<DWORD>(-1L),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return failed(HttpEnd::request_failed);
  }
  handlers.on_activity();
  if (handlers.next_look() < 0) return {HttpEnd::stopped, 0};
  if (!::WinHttpReceiveResponse(req, nullptr)) return failed(HttpEnd::request_failed);
  handlers.on_activity();
  const HttpHead head = head_of(req);
  if (!handlers.on_head(head)) return {HttpEnd::stopped, 0};
  return read_body(req, head, handlers);
}

std::uint32_t http_timed_out_code() { return ERROR_WINHTTP_TIMEOUT; }
std::uint32_t http_bad_reply_code() { return ERROR_WINHTTP_INVALID_SERVER_RESPONSE; }

}  // namespace quor::platform
