// One GET of the Linux edition on libcurl. The session's pump (curl_session.h) drives the request
// beside the others of the session; the caller's thread waits for it in steps, so that the rules
// above the seam (platform/http.h) look at cancellation, the deadline and the receive time-out
// every 50 ms at most, even while no byte arrives.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "platform/http.h"
#include "platform/posix/curl_session.h"

namespace quor::platform {
namespace {

constexpr long kReadBufferBytes = 64 * 1024;
constexpr long kMaxRedirects = 10;

bool is_https_url(const std::string& url) { return starts_with(to_lower_ascii(url), "https:"); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// "HTTP/1.1 206 Partial Content" -> 206.
std::int32_t status_of(std::string_view status_line) {
  const std::size_t blank = status_line.find(' ');
  if (blank == std::string_view::npos) return 0;
  return static_cast<std::int32_t>(parse_decimal_i32(status_line.substr(blank + 1)));
}

// "bytes 1000-4999/5000" -> 1000; false for anything without a first byte ("bytes */5000").
bool first_byte_of_range(std::string_view value, std::uint64_t& first) {
  if (value.size() < 5 || !iequals_ascii(value.substr(0, 5), "bytes")) return false;
  value = trim(value.substr(5));
  const std::size_t dash = value.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  for (char c : value.substr(0, dash)) {
    if (c < '0' || c > '9') return false;
  }
  first = parse_decimal_u64(value.substr(0, dash));
  return true;
}

void note_header(Exchange& exchange, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  HttpHead& head = exchange.parsing;
  if (iequals_ascii(name, "content-length")) {
    head.content_length = parse_decimal_u64(value);
  } else if (iequals_ascii(name, "location")) {
    exchange.parsing_has_location = !value.empty();
  } else if (iequals_ascii(name, "content-range")) {
    head.has_content_range = first_byte_of_range(value, head.content_range_start);
  }
}

// One line of a response head, on the pump. The final head, once complete, is handed over.
void take_head_line(Exchange& exchange, std::string_view line) {
  if (starts_with(line, "HTTP/")) {
    exchange.parsing = HttpHead{};
    exchange.parsing.status = status_of(line);
    // "HTTP/2 200", "HTTP/3 200": many requests share this connection at once.
    exchange.parsing.multiplexed = !starts_with(line, "HTTP/1") && !starts_with(line, "HTTP/0");
    exchange.parsing_has_location = false;
    return;
  }
  if (!trim(line).empty()) {
    note_header(exchange, line);
    return;
  }
  // Interim answers and redirects curl is about to follow are passed over.
  const std::int32_t status = exchange.parsing.status;
  if (status >= 100 && status < 200) return;
  if (status >= 300 && status < 400 && exchange.parsing_has_location) return;
  exchange.head = exchange.parsing;
  exchange.head_ready = true;
}

// ---- curl callbacks, on the pump -----------------------------------------------------------------

std::size_t on_head_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::lock_guard<std::mutex> guard(exchange.lock);
  exchange.activity = true;
  take_head_line(exchange, std::string_view(data, length));
  exchange.news.notify_all();
  return length;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::lock_guard<std::mutex> guard(exchange.lock);
  if (!exchange.inbox.empty() && exchange.inbox.size() + length > kInboxBytes) {
    // curl keeps these bytes and offers them again once the caller asked for a resume.
    exchange.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  exchange.inbox.append(data, length);
  exchange.activity = true;
  exchange.news.notify_all();
  return length;
}

int on_request_sent(void* user, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::lock_guard<std::mutex> guard(exchange.lock);
  exchange.activity = true;
  exchange.news.notify_all();
  return CURL_PREREQFUNC_OK;
}

// ---- One request, on the caller's thread --------------------------------------------------------

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool configure_request(CURL* easy, HttpSession& session, Exchange& exchange,
                       const HttpRequest& request, const std::string& range) {
  // A redirect may never lead from HTTPS down to plain HTTP.
  const char* redirect_schemes = is_https_url(request.url) ? "https" : "http,https";
  bool ok = set(easy, CURLOPT_URL, request.url.c_str()) &&
            set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 1L) &&
            set(easy, CURLOPT_MAXREDIRS, kMaxRedirects) &&
            set(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_schemes) &&
            set(easy, CURLOPT_USERAGENT, session.user_agent.c_str()) &&
            set(easy, CURLOPT_PROXY, "") && set(easy, CURLOPT_NOPROXY, "*") &&
            set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            // HTTP/2 where TLS negotiates it, HTTP/1.1 otherwise (never unasked over plain HTTP).
            set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) &&
            set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            set(easy, CURLOPT_NOSIGNAL, 1L) &&
            set(easy, CURLOPT_BUFFERSIZE, kReadBufferBytes) &&
            set(easy, CURLOPT_HEADERFUNCTION, on_head_line) &&
            set(easy, CURLOPT_HEADERDATA, &exchange) &&
            set(easy, CURLOPT_WRITEFUNCTION, on_body_bytes) &&
            set(easy, CURLOPT_WRITEDATA, &exchange) &&
            set(easy, CURLOPT_PREREQFUNCTION, on_request_sent) &&
            set(easy, CURLOPT_PREREQDATA, &exchange);
  if (ok && request.timeout_ms > 0) {
    ok = set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout_ms));
  }
  if (ok && request.range_start > 0) ok = set(easy, CURLOPT_RANGE, range.c_str());
  return ok;
}

// What the caller took from the exchange in one look.
struct Delivery {
  bool activity = false;
  bool head = false;  // the final head is new
  HttpHead final_head;
  bool resume = false;  // the pump paused the request and the inbox is empty again
  bool done = false;
  CURLcode code = CURLE_OK;
};

// The caller's side of one request: it waits for what the pump fills in, in steps no longer than
// the rules ask for, and runs the handlers with it.
class Caller {
 public:
  Caller(HttpSession& session, Exchange& exchange, const HttpHandlers& handlers)
      : session_(session), exchange_(exchange), handlers_(handlers) {}

  // Runs until curl finishes the request or a handler stops it (or throws).
  void run() {
    // Until curl finishes the request: a handler that stops it or throws leaves it so.
    stopped_ = true;
    std::int64_t wait_ms = handlers_.next_look();
    while (wait_ms >= 0) {
      const Delivery delivery = take(wait_ms);
      if (!hand_over(delivery)) break;
      if (delivery.done) {
        stopped_ = false;
        code_ = delivery.code;
        return;
      }
      if (delivery.resume) send_errand(session_, exchange_, false);
      wait_ms = handlers_.next_look();
    }
  }

  // Waits until the pump let go of the request and carried out every errand: only then may the
  // exchange and its handle go.
  void let_go() {
    if (stopped_) send_errand(session_, exchange_, true);
    std::unique_lock<std::mutex> guard(exchange_.lock);
    exchange_.news.wait(guard, [this] { return exchange_.done && exchange_.errands == 0; });
  }

  bool stopped() const { return stopped_; }
  bool head_taken() const { return head_taken_; }
  CURLcode code() const { return code_; }

 private:
  Delivery take(std::int64_t wait_ms) {
    Delivery delivery;
    std::unique_lock<std::mutex> guard(exchange_.lock);
    exchange_.news.wait_for(guard, std::chrono::milliseconds(wait_ms), [this] {
      return exchange_.activity || (exchange_.head_ready && !head_taken_) ||
             !exchange_.inbox.empty() || exchange_.done;
    });
    delivery.activity = std::exchange(exchange_.activity, false);
    delivery.head = exchange_.head_ready && !head_taken_;
    if (delivery.head) delivery.final_head = exchange_.head;
    body_.clear();
    body_.swap(exchange_.inbox);
    delivery.resume = std::exchange(exchange_.paused, false);
    delivery.done = exchange_.done;
    delivery.code = exchange_.code;
    return delivery;
  }

  // False when a handler stopped the request.
  bool hand_over(const Delivery& delivery) {
    if (delivery.activity) handlers_.on_activity();
    if (delivery.head) {
      head_taken_ = true;
      if (!handlers_.on_head(delivery.final_head)) return false;
    }
    // In the pieces a read of the server would give, so a download limit paces them as before.
    constexpr auto piece = static_cast<std::size_t>(kReadBufferBytes);
    for (std::size_t at = 0; at < body_.size(); at += piece) {
      const std::size_t length = std::min(piece, body_.size() - at);
      if (!handlers_.on_body(body_.data() + at, length)) return false;
    }
    return true;
  }

  HttpSession& session_;
  Exchange& exchange_;
  const HttpHandlers& handlers_;
  std::string body_;
  bool head_taken_ = false;
  bool stopped_ = false;
  CURLcode code_ = CURLE_OK;
};

// The host the request went to last: a redirect it followed may have led away from its URL.
std::string last_host(CURL* easy, const std::string& url) {
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
      effective == nullptr) {
    effective = const_cast<char*>(url.c_str());
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, effective, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  std::string text(host);
  curl_free(host);
  return text;
}

// The verdicts below are OpenSSL's; a libcurl on another TLS library words them otherwise.
bool tls_is_openssl() {
  static const bool openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           starts_with(info->ssl_version, "OpenSSL");
  }();
  return openssl;
}

// Why curl refused the server's certificate, from OpenSSL's verdict on its chain. curl checks the
// host name itself, and only once the chain has passed: a refusal without a fault in the chain
// (a verdict of OK, or of "unspecified", which curl sets until the chain is judged) is a name the
// certificate does not carry.
TlsFailure refused_certificate(CURL* easy) {
  long verdict = X509_V_ERR_UNSPECIFIED;
  if (!tls_is_openssl() ||
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verdict) != CURLE_OK) {
    return TlsFailure::invalid_certificate;
  }
  switch (verdict) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return TlsFailure::other_name;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TlsFailure::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsFailure::not_yet_valid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return TlsFailure::unknown_authority;
    default:
      return TlsFailure::invalid_certificate;
  }
}

HttpOutcome outcome_of(const Caller& caller, CURL* easy, const std::string& url) {
  if (caller.stopped()) return {HttpEnd::stopped, 0};
  const CURLcode code = caller.code();
  if (code == CURLE_OK) return {HttpEnd::complete, 0};
  const auto number = static_cast<std::uint32_t>(code);
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    return {HttpEnd::tls_failed, number, refused_certificate(easy), last_host(easy, url)};
  }
  if (code == CURLE_SSL_CONNECT_ERROR) {
    return {HttpEnd::tls_failed, number, TlsFailure::handshake, last_host(easy, url)};
  }
  // curl reports a connection closed before the announced length as a partial file.
  if (code == CURLE_PARTIAL_FILE) return {HttpEnd::cut_short, number};
  return {caller.head_taken() ? HttpEnd::read_failed : HttpEnd::request_failed, number};
}

}  // namespace

bool is_requestable_url(const std::string& url) {
  if (url.find('\0') != std::string::npos) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool http = iequals_ascii(scheme, "http") || iequals_ascii(scheme, "https");
  curl_free(scheme);
  return http;
}

HttpOutcome http_get(HttpSession& session, const HttpRequest& request,
                     const HttpHandlers& handlers) {
  if (session.multi == nullptr) return {HttpEnd::connect_failed, 0};
  Exchange exchange;
  const std::string range = std::to_string(request.range_start) + "-";
  EasyHandle easy(curl_easy_init());
  if (!easy || !configure_request(easy.get(), session, exchange, request, range)) {
    return {HttpEnd::open_failed, 0};
  }
  exchange.easy = easy.get();
  if (!submit_exchange(session, exchange)) return {HttpEnd::connect_failed, 0};
  Caller caller(session, exchange, handlers);
  std::exception_ptr thrown;
  try {
    caller.run();
  } catch (...) {
    thrown = std::current_exception();
  }
  caller.let_go();
  if (thrown) std::rethrow_exception(thrown);
  return outcome_of(caller, easy.get(), request.url);
}

std::uint32_t http_timed_out_code() { return CURLE_OPERATION_TIMEDOUT; }
std::uint32_t http_bad_reply_code() { return CURLE_WEIRD_SERVER_REPLY; }

}  // namespace quor::platform
