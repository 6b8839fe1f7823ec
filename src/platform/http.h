#pragma once
// The seam to the platform's HTTP client: one GET on a shared session, driven by the transfer
// layer's rules (src/patch/transfer.cpp). Above the seam live every rule a transfer keeps (the
// deadline, the receive time-out, cancellation, the body limit, the range check, resume, retries
// and mirrors); below it each edition speaks HTTP with its system's client: libcurl on Linux,
// WinHTTP on Windows (system TLS on both). Both follow at most 10 redirects, only to http: and
// https:, never from https: down to http:, use no proxy, ask for TLS 1.2 or later and take bodies
// as sent (no content decoding).
#include <cstdint>
#include <functional>
#include <string>

namespace quor::platform {

struct HttpSession;  // opaque; shared by many threads at once

// Null on failure.
HttpSession* open_http_session(const std::string& user_agent);
// Closes a non-null session and sets it to null; harmless on null.
void close_http_session(HttpSession*& session);

// True for an absolute http: or https: URL this client can request.
bool is_requestable_url(const std::string& url);

struct HttpRequest {
  std::string url;
  std::uint64_t range_start = 0;  // > 0 sends "Range: bytes=<range_start>-"
  std::int32_t timeout_ms = 0;    // name resolution, connect, send and each wait for bytes
};

// The head of the final response (interim answers and followed redirects are never shown).
struct HttpHead {
  std::int32_t status = 0;
  std::uint64_t content_length = 0;  // 0 when missing or unreadable
  bool has_content_range = false;    // a Content-Range header with a readable first byte
  std::uint64_t content_range_start = 0;
  // The response came on a connection that carries many requests at once (HTTP/2): more requests
  // in flight cost the server no more connections.
  bool multiplexed = false;
};

// The rules' side of one request. Every handler runs on the calling thread and may block (a rate
// limit sits in on_body's caller); an exception thrown by one ends the request and reaches the
// caller of http_get.
struct HttpHandlers {
  // The request is on its way, or bytes of the response (head or body) arrived.
  std::function<void()> on_activity;
  // The final head; false stops the request before any of its body is read.
  std::function<bool(const HttpHead& head)> on_head;
  // Some bytes of the body; false stops the request.
  std::function<bool(const char* data, std::size_t length)> on_body;
  // Asked before every blocking step and, where the client can wait in steps, at least every
  // 50 ms while it waits: the milliseconds until the rules want to look again, or a negative
  // value to stop the request now.
  std::function<std::int64_t()> next_look;
};

enum class HttpEnd {
  complete,       // the body ended as the server ended it (it may still be short of its length)
  stopped,        // a handler stopped it
  cut_short,      // the connection closed before the announced length
  connect_failed, // no connection object could be made
  open_failed,    // no request object could be made
  request_failed, // sending the request or receiving the head failed
  query_failed,   // asking how much body is waiting failed
  read_failed,    // reading the body failed
  tls_failed,     // no secure connection to the host came about (HttpOutcome::tls says why)
};

// Why a secure connection failed, as far as the client tells.
enum class TlsFailure {
  handshake,          // the secure connection could not be set up; the client names no certificate
  other_name,         // the certificate was issued for another host name
  expired,            // the certificate is past its end of validity
  not_yet_valid,      // the certificate's validity has not begun (often a wrong clock)
  unknown_authority,  // no authority the system trusts vouches for the certificate
  invalid_certificate,  // the certificate was refused for another reason
};

struct HttpOutcome {
  HttpEnd end = HttpEnd::complete;
  std::uint32_t error_code = 0;  // the client's own error number when the end is a failure
  // When the end is tls_failed: why, and the host the connection was for (after redirects).
  TlsFailure tls = TlsFailure::handshake;
  std::string host{};
};

// Runs one GET to its end. The session may be null only when the caller has checked it is not.
HttpOutcome http_get(HttpSession& session, const HttpRequest& request,
                     const HttpHandlers& handlers);

// The client's own error numbers for the failures the rules detect themselves: no byte within
// the time-out, and a reply that is no HTTP response.
std::uint32_t http_timed_out_code();
std::uint32_t http_bad_reply_code();

// What one of the client's error numbers says happened on the way to the server, for a player's
// account of a failure: the server could not be found or refused the connection, went quiet, cut
// the connection, or the secure channel could not be set up; `other` for anything else.
enum class HttpFailure { unreachable, timed_out, cut, secure_channel, other };
HttpFailure http_failure_of_code(std::uint32_t code);

}  // namespace quor::platform
