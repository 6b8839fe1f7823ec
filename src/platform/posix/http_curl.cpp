// One GET of the Linux edition on libcurl: a multi handle driven in short waits, so that the rules
// above the seam (platform/http.h) look at cancellation, the deadline and the receive time-out
// every 50 ms at most, even while no byte arrives.
#include <curl/curl.h>

#include <exception>
#include <memory>
#include <string_view>

#include "common/text.h"
#include "platform/http.h"
#include "platform/posix/curl_session.h"

namespace quor::platform {
namespace {

constexpr long kReadBufferBytes = 64 * 1024;
constexpr long kMaxRedirects = 10;

// State of one request, shared with curl's callbacks (which run on the calling thread).
struct Exchange {
  Exchange(const HttpRequest& request, const HttpHandlers& handlers)
      : request(request), handlers(handlers) {}
  const HttpRequest& request;
  const HttpHandlers& handlers;
  HttpHead head;  // of the response being received; a followed redirect starts a new one
  bool head_has_location = false;
  bool head_taken = false;  // the final head reached the rules
  bool stopped = false;  // a handler said stop
  std::exception_ptr thrown;
};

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
  if (iequals_ascii(name, "content-length")) {
    exchange.head.content_length = parse_decimal_u64(value);
  } else if (iequals_ascii(name, "location")) {
    exchange.head_has_location = !value.empty();
  } else if (iequals_ascii(name, "content-range")) {
    exchange.head.has_content_range = first_byte_of_range(value, exchange.head.content_range_start);
  }
}

// False when the head just completed is refused.
bool take_head_line(Exchange& exchange, std::string_view line) {
  if (starts_with(line, "HTTP/")) {
    exchange.head = HttpHead{};
    exchange.head.status = status_of(line);
    exchange.head_has_location = false;
    return true;
  }
  if (!trim(line).empty()) {
    note_header(exchange, line);
    return true;
  }
  // Interim answers and redirects curl is about to follow are passed over.
  const std::int32_t status = exchange.head.status;
  if (status >= 100 && status < 200) return true;
  if (status >= 300 && status < 400 && exchange.head_has_location) return true;
  exchange.head_taken = true;
  return exchange.handlers.on_head(exchange.head);
}

// ---- curl callbacks (must not let an exception through curl's C frames) -------------------------

// Runs one step of the exchange for a callback that took `length` bytes: curl goes on when it
// answers `length`; a step that says stop, or throws, ends the transfer with what it left behind.
template <typename Step>
std::size_t guarded(Exchange& exchange, std::size_t length, Step step) {
  try {
    if (!step()) {
      exchange.stopped = true;
      return 0;
    }
  } catch (...) {
    exchange.thrown = std::current_exception();
    return 0;
  }
  return length;
}

std::size_t on_head_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  return guarded(exchange, length, [&] {
    exchange.handlers.on_activity();
    return take_head_line(exchange, std::string_view(data, length));
  });
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  return guarded(exchange, length, [&] { return exchange.handlers.on_body(data, length); });
}

int on_request_sent(void* user, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    exchange.handlers.on_activity();
  } catch (...) {
    exchange.thrown = std::current_exception();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// ---- One request -------------------------------------------------------------------------------

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A channel borrowed from the session for the length of one request.
class ChannelLease {
 public:
  explicit ChannelLease(HttpSession& session)
      : session_(session), channel_(acquire_channel(session)) {}
  ~ChannelLease() {
    if (channel_ != nullptr) release_channel(session_, channel_);
  }
  ChannelLease(const ChannelLease&) = delete;
  ChannelLease& operator=(const ChannelLease&) = delete;
  CURLM* get() const { return channel_; }

 private:
  HttpSession& session_;
  CURLM* channel_;
};

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool configure_request(CURL* easy, HttpSession& session, Exchange& exchange,
                       const std::string& range) {
  const HttpRequest& request = exchange.request;
  // A redirect may never lead from HTTPS down to plain HTTP.
  const char* redirect_schemes = is_https_url(request.url) ? "https" : "http,https";
  bool ok = set(easy, CURLOPT_URL, request.url.c_str()) &&
            set(easy, CURLOPT_SHARE, session.share) &&
            set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 1L) &&
            set(easy, CURLOPT_MAXREDIRS, kMaxRedirects) &&
            set(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_schemes) &&
            set(easy, CURLOPT_USERAGENT, session.user_agent.c_str()) &&
            set(easy, CURLOPT_PROXY, "") && set(easy, CURLOPT_NOPROXY, "*") &&
            set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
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

CURLcode finished_code(CURLM* channel, CURL* easy) {
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(channel, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
  }
  return code;
}

// Drives the request until curl finishes it or the rules stop it.
CURLcode perform(CURLM* channel, CURL* easy, Exchange& exchange) {
  if (curl_multi_add_handle(channel, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(channel, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      code = finished_code(channel, easy);
      break;
    }
    if (exchange.thrown) break;
    const std::int64_t wait_ms = exchange.handlers.next_look();
    if (wait_ms < 0) {
      exchange.stopped = true;
      break;
    }
    if (curl_multi_poll(channel, nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  // Mid-transfer this closes the connection, so a cut-short response never serves another request.
  curl_multi_remove_handle(channel, easy);
  return code;
}

HttpOutcome outcome_of(const Exchange& exchange, CURLcode code) {
  if (exchange.stopped) return {HttpEnd::stopped, 0};
  if (code == CURLE_OK) return {HttpEnd::complete, 0};
  const auto number = static_cast<std::uint32_t>(code);
  // curl reports a connection closed before the announced length as a partial file.
  if (code == CURLE_PARTIAL_FILE) return {HttpEnd::cut_short, number};
  return {exchange.head_taken ? HttpEnd::read_failed : HttpEnd::request_failed, number};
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
  ChannelLease channel(session);
  if (channel.get() == nullptr) return {HttpEnd::connect_failed, 0};
  Exchange exchange(request, handlers);
  const std::string range = std::to_string(request.range_start) + "-";
  EasyHandle easy(curl_easy_init());
  if (!easy || !configure_request(easy.get(), session, exchange, range)) {
    return {HttpEnd::open_failed, 0};
  }
  const CURLcode code = perform(channel.get(), easy.get(), exchange);
  easy.reset();
  if (exchange.thrown) std::rethrow_exception(exchange.thrown);
  return outcome_of(exchange, code);
}

std::uint32_t http_timed_out_code() { return CURLE_OPERATION_TIMEDOUT; }
std::uint32_t http_bad_reply_code() { return CURLE_WEIRD_SERVER_REPLY; }

}  // namespace quor::platform
