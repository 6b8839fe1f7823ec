#include "patch/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "common/text.h"
#include "patch/transfer_fake.h"
#include "patch/transfer_session.h"

namespace quor::patch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "OSMARINDLauncher/2.1.8";
// Announced bodies below 64 MiB get their room at once; larger ones grow as they arrive.
constexpr std::uint64_t kReserveLimit = 64ull * 1024 * 1024 - 1;
constexpr long kReadBufferBytes = 64 * 1024;
constexpr std::int64_t kMinDeadlineMs = 60000;
constexpr long kMaxRedirects = 10;
// How long one wait for network activity may last, so that cancellation, the deadline and the
// receive time-out are looked at promptly even while no byte arrives.
constexpr std::int64_t kMaxWaitMs = 50;
constexpr std::int32_t kQuickMirrorTimeoutMs = 2500;
constexpr std::int32_t kLastMirrorRetries = 2;

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

TransferResult failure(std::int32_t status, std::string body, std::string error) {
  TransferResult result;
  result.status = status;
  result.body = std::move(body);
  result.error = std::move(error);
  return result;
}

// Why one attempt stopped before curl finished it on its own.
enum class Stop {
  none, cancelled, deadline, too_large, wrong_range, bad_status, body_without_head, stalled,
  callback_threw
};

// State of one attempt, shared with curl's callbacks (which run on the calling thread).
struct Attempt {
  Attempt(const std::string& url, std::uint64_t range_start, std::uint64_t max_body,
          const BytesCallback& on_bytes, const std::atomic<bool>* cancel, std::int32_t timeout_ms)
      : url(url), range_start(range_start), max_body(max_body), on_bytes(on_bytes),
        cancel(cancel), timeout_ms(timeout_ms), start(Clock::now()),
        deadline(start + std::chrono::milliseconds(std::max<std::int64_t>(
                             3LL * timeout_ms, kMinDeadlineMs))),
        last_activity(start) {}

  const std::string& url;
  std::uint64_t range_start;
  std::uint64_t max_body;
  const BytesCallback& on_bytes;
  const std::atomic<bool>* cancel;
  std::int32_t timeout_ms;
  Clock::time_point start;
  Clock::time_point deadline;

  TransferResult result;
  // Head of the response being received; a followed redirect starts a new one.
  std::int32_t head_status = 0;
  bool head_has_location = false;
  std::uint64_t content_length = 0;  // 0 when missing or unreadable
  bool has_content_range = false;    // a Content-Range header with a readable first byte
  std::uint64_t content_range_start = 0;

  bool request_sent = false;
  Clock::time_point last_activity;
  bool reading_body = false;  // the final response is a 200 or 206 and its body is being read
  Stop stop = Stop::none;
  std::exception_ptr thrown;
};

// ---- URL ---------------------------------------------------------------------------------------

bool is_http_url(const std::string& url) {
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

bool is_https_url(const std::string& url) { return starts_with(to_lower_ascii(url), "https:"); }

// ---- Response head -----------------------------------------------------------------------------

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

void note_header(Attempt& attempt, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals_ascii(name, "content-length")) {
    attempt.content_length = parse_decimal_u64(value);
  } else if (iequals_ascii(name, "location")) {
    attempt.head_has_location = !value.empty();
  } else if (iequals_ascii(name, "content-range")) {
    attempt.has_content_range = first_byte_of_range(value, attempt.content_range_start);
  }
}

// Where this response's bytes sit in the whole object: a 206 continues at the requested offset,
// anything else starts the object.
std::uint64_t object_offset(const Attempt& attempt) {
  return attempt.result.status == 206 ? attempt.range_start : 0;
}

// A 206 is appended to what earlier attempts kept, so its bytes must start exactly where they
// end: a range from anywhere else would splice a wrong object together. Without a range asked,
// a 206 without Content-Range is taken like a 200.
bool is_requested_range(const Attempt& attempt) {
  if (attempt.result.status != 206) return true;
  if (attempt.has_content_range) return attempt.content_range_start == attempt.range_start;
  return attempt.range_start == 0;
}

bool fits_body_limit(const Attempt& attempt, std::uint64_t bytes) {
  const std::uint64_t offset = object_offset(attempt);
  return offset <= attempt.max_body && bytes <= attempt.max_body - offset;
}

// The head is complete. Interim answers and redirects curl is about to follow are passed over;
// for the final one, false stops the transfer before any of its body is read.
bool finish_head(Attempt& attempt) {
  const std::int32_t status = attempt.head_status;
  if (status >= 100 && status < 200) return true;
  if (status >= 300 && status < 400 && attempt.head_has_location) return true;
  attempt.result.status = status;
  if (status != 200 && status != 206) {
    attempt.stop = Stop::bad_status;
    return false;
  }
  if (!is_requested_range(attempt)) {
    attempt.stop = Stop::wrong_range;
    return false;
  }
  if (!fits_body_limit(attempt, attempt.content_length)) {
    attempt.stop = Stop::too_large;
    return false;
  }
  if (attempt.content_length >= 1 && attempt.content_length <= kReserveLimit) {
    attempt.result.body.reserve(static_cast<std::size_t>(attempt.content_length));
  }
  attempt.reading_body = true;
  return true;
}

// False when the head just completed is refused.
bool take_head_line(Attempt& attempt, std::string_view line) {
  if (starts_with(line, "HTTP/")) {
    attempt.head_status = status_of(line);
    attempt.head_has_location = false;
    attempt.content_length = 0;
    attempt.has_content_range = false;
    return true;
  }
  if (trim(line).empty()) return finish_head(attempt);
  note_header(attempt, line);
  return true;
}

// ---- curl callbacks (must not let an exception through curl's C frames) -------------------------

std::size_t on_head_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& attempt = *static_cast<Attempt*>(user);
  const std::size_t length = size * count;
  try {
    attempt.last_activity = Clock::now();
    if (!take_head_line(attempt, std::string_view(data, length))) return 0;
  } catch (...) {
    attempt.thrown = std::current_exception();
    attempt.stop = Stop::callback_threw;
    return 0;
  }
  return length;
}

// One read: the checks the loop makes before every read, then the bytes themselves.
Stop take_body_bytes(Attempt& attempt, const char* data, std::size_t length) {
  if (!attempt.reading_body) return Stop::body_without_head;
  if (is_set(attempt.cancel)) return Stop::cancelled;
  const Clock::time_point now = Clock::now();
  if (now > attempt.deadline) return Stop::deadline;
  if (!fits_body_limit(attempt, attempt.result.body.size() + length)) return Stop::too_large;
  attempt.result.body.append(data, length);
  attempt.last_activity = now;
  if (attempt.on_bytes) attempt.on_bytes(length);
  return Stop::none;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& attempt = *static_cast<Attempt*>(user);
  const std::size_t length = size * count;
  try {
    attempt.stop = take_body_bytes(attempt, data, length);
  } catch (...) {
    attempt.thrown = std::current_exception();
    attempt.stop = Stop::callback_threw;
  }
  return attempt.stop == Stop::none ? length : 0;
}

int on_request_sent(void* user, char*, char*, int, int) {
  auto& attempt = *static_cast<Attempt*>(user);
  attempt.request_sent = true;
  attempt.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// ---- One request -------------------------------------------------------------------------------

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A channel borrowed from the session for the length of one attempt.
class ChannelLease {
 public:
  explicit ChannelLease(TransferSession& session)
      : session_(session), channel_(acquire_channel(session)) {}
  ~ChannelLease() {
    if (channel_ != nullptr) release_channel(session_, channel_);
  }
  ChannelLease(const ChannelLease&) = delete;
  ChannelLease& operator=(const ChannelLease&) = delete;
  CURLM* get() const { return channel_; }

 private:
  TransferSession& session_;
  CURLM* channel_;
};

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool configure_request(CURL* easy, TransferSession& session, Attempt& attempt) {
  const std::string range = std::to_string(attempt.range_start) + "-";
  // A redirect may never lead from HTTPS down to plain HTTP.
  const char* redirect_schemes = is_https_url(attempt.url) ? "https" : "http,https";
  bool ok = set(easy, CURLOPT_URL, attempt.url.c_str()) &&
            set(easy, CURLOPT_SHARE, session.share) &&
            set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 1L) &&
            set(easy, CURLOPT_MAXREDIRS, kMaxRedirects) &&
            set(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_schemes) &&
            set(easy, CURLOPT_USERAGENT, kUserAgent) &&
            set(easy, CURLOPT_PROXY, "") && set(easy, CURLOPT_NOPROXY, "*") &&
            set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            set(easy, CURLOPT_NOSIGNAL, 1L) &&
            set(easy, CURLOPT_BUFFERSIZE, kReadBufferBytes) &&
            set(easy, CURLOPT_HEADERFUNCTION, on_head_line) &&
            set(easy, CURLOPT_HEADERDATA, &attempt) &&
            set(easy, CURLOPT_WRITEFUNCTION, on_body_bytes) &&
            set(easy, CURLOPT_WRITEDATA, &attempt) &&
            set(easy, CURLOPT_PREREQFUNCTION, on_request_sent) &&
            set(easy, CURLOPT_PREREQDATA, &attempt);
  if (ok && attempt.timeout_ms > 0) {
    ok = set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(attempt.timeout_ms));
  }
  if (ok && attempt.range_start > 0) ok = set(easy, CURLOPT_RANGE, range.c_str());
  return ok;
}

// The limits curl does not watch itself: cancellation and the deadline from the start of the
// attempt (a server that trickles header lines or interim answers must not hold it for ever),
// and the receive time-out (no byte for timeout_ms once the request is on its way).
// Returns the milliseconds until the next look is due.
std::int64_t watch(Attempt& attempt) {
  const Clock::time_point now = Clock::now();
  if (is_set(attempt.cancel)) {
    attempt.stop = Stop::cancelled;
  } else if (now > attempt.deadline) {
    attempt.stop = Stop::deadline;
  }
  if (attempt.stop != Stop::none || !attempt.request_sent || attempt.timeout_ms <= 0) {
    return kMaxWaitMs;
  }
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                         now - attempt.last_activity).count();
  if (quiet >= attempt.timeout_ms) {
    attempt.stop = Stop::stalled;
    return 0;
  }
  return std::clamp<std::int64_t>(attempt.timeout_ms - quiet, 1, kMaxWaitMs);
}

CURLcode finished_code(CURLM* channel, CURL* easy) {
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(channel, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
  }
  return code;
}

// Drives the request until curl finishes it or a watched limit stops it.
CURLcode perform(CURLM* channel, CURL* easy, Attempt& attempt) {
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
    const std::int64_t wait_ms = watch(attempt);
    if (attempt.stop != Stop::none) break;
    if (curl_multi_poll(channel, nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  // Mid-transfer this closes the connection, so a cut-short response never serves another request.
  curl_multi_remove_handle(channel, easy);
  return code;
}

std::string code_text(const char* prefix, CURLcode code) {
  return std::string(prefix) + " (winerr=" + std::to_string(static_cast<unsigned>(code)) + ")";
}

bool truncated(const Attempt& attempt) {
  return attempt.content_length != 0 && attempt.result.body.size() < attempt.content_length;
}

// The error of a finished attempt; empty when it delivered a complete body.
std::string outcome_error(const Attempt& attempt, CURLcode code) {
  switch (attempt.stop) {
    case Stop::cancelled: return transfer_text::kCancelled;
    case Stop::deadline: return transfer_text::kDeadline;
    case Stop::too_large:
      return "Response too large (over " + std::to_string(attempt.max_body) +
             " bytes): " + attempt.url;
    case Stop::wrong_range:
      return "Partial response does not start at byte " + std::to_string(attempt.range_start) +
             ": " + attempt.url;
    case Stop::bad_status: return "HTTP " + std::to_string(attempt.result.status);
    case Stop::stalled: code = CURLE_OPERATION_TIMEDOUT; break;
    case Stop::body_without_head: code = CURLE_WEIRD_SERVER_REPLY; break;
    case Stop::callback_threw:
    case Stop::none: break;
  }
  if (!attempt.reading_body) {
    return code_text("HTTP request failed", code == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : code);
  }
  // curl reports a connection closed before the announced length as a partial file.
  if (code == CURLE_OK || (code == CURLE_PARTIAL_FILE && truncated(attempt))) {
    return truncated(attempt) ? transfer_text::kTruncated : "";
  }
  return code_text("ReadData failed", code);
}

// One attempt; `too_large` tells whether it failed for going past `max_body`.
TransferResult attempt_get(TransferSession* session, const std::string& url,
                           std::int32_t timeout_ms, std::uint64_t range_start,
                           const BytesCallback& on_bytes, const std::atomic<bool>* cancel,
                           std::uint64_t max_body, std::string* recycled, bool& too_large) {
  too_large = false;
  if (is_set(cancel)) return failure(0, {}, transfer_text::kCancelled);
  if (session == nullptr) return failure(0, {}, transfer_text::kSessionInitFailed);
  if (!is_http_url(url)) return failure(0, {}, "Invalid URL: " + url);
  ChannelLease channel(*session);
  if (channel.get() == nullptr) return failure(0, {}, "Connect failed");
  EasyHandle easy(curl_easy_init());
  Attempt attempt(url, range_start, max_body, on_bytes, cancel, timeout_ms);
  if (recycled != nullptr) {
    attempt.result.body.swap(*recycled);
    attempt.result.body.clear();
  }
  if (!easy || !configure_request(easy.get(), *session, attempt)) {
    return failure(0, {}, "OpenRequest failed");
  }
  const CURLcode code = perform(channel.get(), easy.get(), attempt);
  easy.reset();
  if (attempt.thrown) std::rethrow_exception(attempt.thrown);
  too_large = attempt.stop == Stop::too_large;
  attempt.result.error = outcome_error(attempt, code);
  attempt.result.ok = attempt.result.error.empty();
  return std::move(attempt.result);
}

// What a failed attempt leaves for the next one to resume from.
void keep_partial_body(std::string& accumulated, TransferResult& attempt,
                       std::uint64_t range_start) {
  if (attempt.status == 416) {
    accumulated.clear();
  } else if (attempt.status == 206 && !attempt.body.empty()) {
    accumulated += attempt.body;
  } else if (attempt.status == 200 && !attempt.body.empty() && range_start == 0) {
    accumulated = std::move(attempt.body);
  }
}

void pause_before_attempt(std::int64_t failed_attempt) {
  const std::int64_t shift = std::min<std::int64_t>(failed_attempt, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds((1LL << shift) * 150));
}

}  // namespace

TransferResult transfer_get(TransferSession* session, const std::string& url,
                            std::int32_t timeout_ms, std::uint64_t range_start,
                            const BytesCallback& on_bytes, const std::atomic<bool>* cancel,
                            std::uint64_t max_body, std::string* recycled) {
  bool too_large = false;
  return attempt_get(session, url, timeout_ms, range_start, on_bytes, cancel, max_body, recycled,
                     too_large);
}

TransferResult transfer_get_with_retry(TransferSession* session, const std::string& url,
                                       std::int32_t timeout_ms, std::int32_t retries,
                                       const BytesCallback& on_bytes,
                                       const std::atomic<bool>* cancel,
                                       std::uint64_t max_body, std::string* recycled) {
  if (retries < 0) return failure(0, {}, {});
  if (std::optional<TransferResult> faked = faked_transfer(url, max_body)) {
    return std::move(*faked);
  }
  std::string accumulated;
  std::int32_t last_status = 0;
  std::string last_error;
  for (std::int64_t i = 0; i <= retries; ++i) {
    if (is_set(cancel)) {
      return failure(last_status, std::move(accumulated), transfer_text::kCancelled);
    }
    const std::uint64_t range_start = accumulated.size();
    bool too_large = false;
    TransferResult attempt = attempt_get(session, url, timeout_ms, range_start, on_bytes, cancel,
                                         max_body, recycled, too_large);
    // The object is larger than the caller can take: asking again can only fetch as much once
    // more, and keeping it to resume would hold the limit twice over.
    if (too_large) return attempt;
    if (attempt.ok) {
      // A 200 to a ranged request is the whole object and replaces the partial one.
      if (range_start == 0 || attempt.status != 206) return attempt;
      accumulated += attempt.body;
      TransferResult whole;
      whole.ok = true;
      whole.status = 200;
      whole.body = std::move(accumulated);
      return whole;
    }
    keep_partial_body(accumulated, attempt, range_start);
    last_status = attempt.status;
    last_error = std::move(attempt.error);
    if (i < retries) {
      if (is_set(cancel)) return failure(last_status, std::move(accumulated), last_error);
      pause_before_attempt(i);
    }
  }
  return failure(last_status, std::move(accumulated), std::move(last_error));
}

TransferResult transfer_get_from_mirrors(TransferSession* session,
                                         const std::vector<std::string>& mirrors,
                                         const std::string& path, std::int32_t timeout_ms,
                                         const BytesCallback& on_bytes,
                                         const std::atomic<bool>* cancel,
                                         std::uint64_t max_body, std::string* recycled) {
  const std::string relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  TransferResult last;
  for (std::size_t i = 0; i < mirrors.size(); ++i) {
    if (is_set(cancel)) break;
    if (mirrors[i].empty()) continue;
    // Every mirror but the last gets one quick try, so a dead one costs little.
    const bool is_last = i + 1 == mirrors.size();
    const std::int32_t attempt_timeout =
        is_last ? timeout_ms : std::min(timeout_ms, kQuickMirrorTimeoutMs);
    const std::string url = strip_trailing_slashes(mirrors[i]) + "/" + relative;
    last = transfer_get_with_retry(session, url, attempt_timeout, is_last ? kLastMirrorRetries : 0,
                                   on_bytes, cancel, max_body, recycled);
    if (last.ok) return last;
  }
  return last;
}

}  // namespace quor::patch
