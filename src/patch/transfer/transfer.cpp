#include "patch/transfer/transfer.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "common/text.h"
#include "patch/transfer/download_budget.h"
#include "patch/transfer/prefetch.h"
#include "patch/transfer/transfer_fake.h"
#include "platform/http.h"

namespace quor::patch {

// A session is the platform client's session and the run's download budget; the rules keep
// nothing else of their own in it.
struct TransferSession {
  platform::HttpSession* http = nullptr;
  DownloadBudget budget;  // shared by every thread of the run; locks itself
  Prefetches prefetches;  // ended before the platform's session closes
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "OSMARINDLauncher/2.1.8";
// Announced bodies below 64 MiB get their room at once; larger ones grow as they arrive.
constexpr std::uint64_t kReserveLimit = 64ull * 1024 * 1024 - 1;
constexpr std::int64_t kMinDeadlineMs = 60000;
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

// Why the rules stopped one attempt before the client finished it on its own.
enum class Stop { none, cancelled, deadline, too_large, wrong_range, bad_status, body_without_head,
                  stalled };

// State of one attempt, shared with the handlers the client calls on this thread.
struct Attempt {
  Attempt(const std::string& url, std::uint64_t range_start, std::uint64_t max_body,
          DownloadBudget& budget, const BytesCallback& on_bytes, const std::atomic<bool>* cancel,
          std::int32_t timeout_ms)
      : url(url), range_start(range_start), max_body(max_body), budget(budget),
        on_bytes(on_bytes), cancel(cancel), timeout_ms(timeout_ms), start(Clock::now()),
        deadline(start + std::chrono::milliseconds(std::max<std::int64_t>(
                             3LL * timeout_ms, kMinDeadlineMs))),
        last_activity(start) {}

  const std::string& url;
  std::uint64_t range_start;
  std::uint64_t max_body;
  DownloadBudget& budget;
  const BytesCallback& on_bytes;
  const std::atomic<bool>* cancel;
  std::int32_t timeout_ms;
  Clock::time_point start;
  Clock::time_point deadline;

  TransferResult result;
  platform::HttpHead head;  // of the final response, once it came
  bool request_sent = false;
  Clock::time_point last_activity;
  bool reading_body = false;  // the final response is a 200 or 206 and its body is being read
  Stop stop = Stop::none;
};

// ---- Response head -----------------------------------------------------------------------------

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
  if (attempt.head.has_content_range) return attempt.head.content_range_start == attempt.range_start;
  return attempt.range_start == 0;
}

bool fits_body_limit(const Attempt& attempt, std::uint64_t bytes) {
  const std::uint64_t offset = object_offset(attempt);
  return offset <= attempt.max_body && bytes <= attempt.max_body - offset;
}

// The final head; false stops the transfer before any of its body is read.
bool take_head(Attempt& attempt, const platform::HttpHead& head) {
  attempt.head = head;
  attempt.result.status = head.status;
  if (head.status != 200 && head.status != 206) {
    attempt.stop = Stop::bad_status;
    return false;
  }
  if (!is_requested_range(attempt)) {
    attempt.stop = Stop::wrong_range;
    return false;
  }
  if (!fits_body_limit(attempt, head.content_length)) {
    attempt.stop = Stop::too_large;
    return false;
  }
  if (head.content_length >= 1 && head.content_length <= kReserveLimit) {
    attempt.result.body.reserve(static_cast<std::size_t>(head.content_length));
  }
  attempt.reading_body = true;
  return true;
}

// One read: the checks made before every read, then the bytes themselves. The download limit and
// the progress callback run last and may block (the limit waits until the bytes are paid for,
// holding the next read back): the time they take is the caller's, not the server's, so it counts
// as activity, not as a stall, and moves the deadline on by as much -- a slow limit on a large
// object would otherwise fail every attempt. The callback hears of the bytes only once the limit
// let them through, so progress figures move at the rate it gives.
Stop take_body_bytes(Attempt& attempt, const char* data, std::size_t length) {
  if (!attempt.reading_body) return Stop::body_without_head;
  if (is_set(attempt.cancel)) return Stop::cancelled;
  const Clock::time_point now = Clock::now();
  if (now > attempt.deadline) return Stop::deadline;
  if (!fits_body_limit(attempt, attempt.result.body.size() + length)) return Stop::too_large;
  attempt.result.body.append(data, length);
  const Clock::time_point called = Clock::now();
  spend_download_budget(attempt.budget, length, attempt.cancel);
  if (attempt.on_bytes) attempt.on_bytes(length);
  attempt.last_activity = Clock::now();
  attempt.deadline += attempt.last_activity - called;
  return Stop::none;
}

// The limits the client does not watch itself: cancellation and the deadline from the start of
// the attempt (a server that trickles header lines or interim answers must not hold it for ever),
// and the receive time-out (no byte for timeout_ms once the request is on its way).
// Returns the milliseconds until the next look is due, negative to stop.
std::int64_t next_look(Attempt& attempt) {
  const Clock::time_point now = Clock::now();
  if (is_set(attempt.cancel)) {
    attempt.stop = Stop::cancelled;
  } else if (now > attempt.deadline) {
    attempt.stop = Stop::deadline;
  }
  if (attempt.stop != Stop::none) return -1;
  if (!attempt.request_sent || attempt.timeout_ms <= 0) return kMaxWaitMs;
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                         now - attempt.last_activity).count();
  if (quiet >= attempt.timeout_ms) {
    attempt.stop = Stop::stalled;
    return -1;
  }
  return std::clamp<std::int64_t>(attempt.timeout_ms - quiet, 1, kMaxWaitMs);
}

platform::HttpHandlers handlers_for(Attempt& attempt) {
  platform::HttpHandlers handlers;
  handlers.on_activity = [&attempt] {
    attempt.request_sent = true;
    attempt.last_activity = Clock::now();
  };
  handlers.on_head = [&attempt](const platform::HttpHead& head) { return take_head(attempt, head); };
  handlers.on_body = [&attempt](const char* data, std::size_t length) {
    attempt.stop = take_body_bytes(attempt, data, length);
    return attempt.stop == Stop::none;
  };
  handlers.next_look = [&attempt] { return next_look(attempt); };
  return handlers;
}

// ---- Outcome -----------------------------------------------------------------------------------

std::string code_text(const char* prefix, std::uint32_t code) {
  return std::string(prefix) + " (winerr=" + std::to_string(code) + ")";
}

// Why a certificate was refused, in words a player can act on.
const char* certificate_reason(platform::TlsFailure failure) {
  using platform::TlsFailure;
  switch (failure) {
    case TlsFailure::other_name: return "it was issued for another name";
    case TlsFailure::expired: return "it has expired";
    case TlsFailure::not_yet_valid: return "it is not valid yet";
    case TlsFailure::unknown_authority: return "it is not from an authority this computer trusts";
    case TlsFailure::handshake:
    case TlsFailure::invalid_certificate: break;
  }
  return "it is not valid";
}

// A secure connection that failed names its host (a redirect may have led elsewhere than the
// URL), and the reason where the client gives one.
std::string tls_failure_text(const Attempt& attempt, const platform::HttpOutcome& outcome) {
  const std::string& host = outcome.host.empty() ? attempt.url : outcome.host;
  if (outcome.tls == platform::TlsFailure::handshake) {
    return "Cannot set up a secure connection to " + host;
  }
  return "Cannot verify the TLS certificate of " + host + ": " + certificate_reason(outcome.tls);
}

// A certificate refused is refused again at once: only another server (a mirror) can help.
bool is_certificate_refused(const platform::HttpOutcome& outcome) {
  return outcome.end == platform::HttpEnd::tls_failed &&
         outcome.tls != platform::TlsFailure::handshake;
}

bool truncated(const Attempt& attempt) {
  return attempt.head.content_length != 0 &&
         attempt.result.body.size() < attempt.head.content_length;
}

// The error of a finished attempt; empty when it delivered a complete body.
std::string outcome_error(const Attempt& attempt, const platform::HttpOutcome& outcome) {
  using platform::HttpEnd;
  std::uint32_t code = outcome.error_code;
  bool failed = outcome.end != HttpEnd::complete && outcome.end != HttpEnd::cut_short;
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
    case Stop::stalled: code = platform::http_timed_out_code(); failed = true; break;
    case Stop::body_without_head: code = platform::http_bad_reply_code(); failed = true; break;
    case Stop::none: break;
  }
  if (outcome.end == HttpEnd::tls_failed) return tls_failure_text(attempt, outcome);
  if (outcome.end == HttpEnd::connect_failed) return "Connect failed";
  if (outcome.end == HttpEnd::open_failed) return "OpenRequest failed";
  if (!attempt.reading_body) {
    return code_text("HTTP request failed", code == 0 ? platform::http_bad_reply_code() : code);
  }
  // A body the server ended (or whose connection closed) early is truncated, not failed.
  if (!failed && (outcome.end == HttpEnd::complete || truncated(attempt))) {
    return truncated(attempt) ? transfer_text::kTruncated : "";
  }
  if (outcome.end == HttpEnd::query_failed) return code_text("QueryDataAvailable failed", code);
  return code_text("ReadData failed", code);
}

// One attempt; `settled` tells whether it failed in a way that asking the same server again cannot
// mend: the object is larger than `max_body`, or the server's certificate was refused.
TransferResult attempt_get(TransferSession* session, const std::string& url,
                           std::int32_t timeout_ms, std::uint64_t range_start,
                           const BytesCallback& on_bytes, const std::atomic<bool>* cancel,
                           std::uint64_t max_body, std::string* recycled, bool& settled) {
  settled = false;
  if (is_set(cancel)) return failure(0, {}, transfer_text::kCancelled);
  if (session == nullptr || session->http == nullptr) {
    return failure(0, {}, transfer_text::kSessionInitFailed);
  }
  if (!platform::is_requestable_url(url)) return failure(0, {}, "Invalid URL: " + url);
  Attempt attempt(url, range_start, max_body, session->budget, on_bytes, cancel, timeout_ms);
  if (recycled != nullptr) {
    attempt.result.body.swap(*recycled);
    attempt.result.body.clear();
  }
  platform::HttpRequest request;
  request.url = url;
  request.range_start = range_start;
  request.timeout_ms = timeout_ms;
  const platform::HttpOutcome outcome =
      platform::http_get(*session->http, request, handlers_for(attempt));
  settled = attempt.stop == Stop::too_large || is_certificate_refused(outcome);
  attempt.result.multiplexed = attempt.head.multiplexed;
  attempt.result.error = outcome_error(attempt, outcome);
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

TransferSession* open_transfer_session(const SessionLimits& limits) {
  platform::HttpSession* http = platform::open_http_session(kUserAgent);
  if (http == nullptr) return nullptr;
  auto* session = new TransferSession;
  session->http = http;
  set_download_limit(session->budget, limits.download_limit_kib, limits.cancel);
  return session;
}

void close_transfer_session(TransferSession*& session) {
  if (session == nullptr) return;
  session->prefetches.stop();
  platform::close_http_session(session->http);
  delete session;
  session = nullptr;
}

TransferResult transfer_get(TransferSession* session, const std::string& url,
                            std::int32_t timeout_ms, std::uint64_t range_start,
                            const BytesCallback& on_bytes, const std::atomic<bool>* cancel,
                            std::uint64_t max_body, std::string* recycled) {
  bool settled = false;
  return attempt_get(session, url, timeout_ms, range_start, on_bytes, cancel, max_body, recycled,
                     settled);
}

namespace {

std::string relative_path(const std::string& path) {
  return path.substr(std::min(path.find_first_not_of('/'), path.size()));
}

// Under which key a prefetch waits; only for a document's fetch (no progress, no buffer of its
// own), which is all a prefetch does.
std::string prefetch_key(const char* kind, const std::string& address) {
  return std::string(kind) + address;
}

bool may_take_prefetch(TransferSession* session, const BytesCallback& on_bytes,
                       std::string* recycled) {
  return session != nullptr && !on_bytes && recycled == nullptr;
}

TransferResult get_with_retry(TransferSession* session, const std::string& url,
                              std::int32_t timeout_ms, std::int32_t retries,
                              const BytesCallback& on_bytes, const std::atomic<bool>* cancel,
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
    bool settled = false;
    TransferResult attempt = attempt_get(session, url, timeout_ms, range_start, on_bytes, cancel,
                                         max_body, recycled, settled);
    // The object is larger than the caller can take: asking again can only fetch as much once
    // more, and keeping it to resume would hold the limit twice over. A refused certificate is
    // refused again at once; the next mirror, if any, is the one to ask.
    if (settled) return attempt;
    if (attempt.ok) {
      // A 200 to a ranged request is the whole object and replaces the partial one.
      if (range_start == 0 || attempt.status != 206) return attempt;
      accumulated += attempt.body;
      TransferResult whole;
      whole.ok = true;
      whole.status = 200;
      whole.multiplexed = attempt.multiplexed;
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

TransferResult get_from_mirrors(TransferSession* session, const std::vector<std::string>& mirrors,
                                const std::string& path, std::int32_t timeout_ms,
                                const BytesCallback& on_bytes, const std::atomic<bool>* cancel,
                                std::uint64_t max_body, std::string* recycled) {
  const std::string relative = relative_path(path);
  TransferResult last;
  for (std::size_t i = 0; i < mirrors.size(); ++i) {
    if (is_set(cancel)) break;
    if (mirrors[i].empty()) continue;
    // Every mirror but the last gets one quick try, so a dead one costs little.
    const bool is_last = i + 1 == mirrors.size();
    const std::int32_t attempt_timeout =
        is_last ? timeout_ms : std::min(timeout_ms, kQuickMirrorTimeoutMs);
    const std::string url = strip_trailing_slashes(mirrors[i]) + "/" + relative;
    last = get_with_retry(session, url, attempt_timeout, is_last ? kLastMirrorRetries : 0,
                          on_bytes, cancel, max_body, recycled);
    if (last.ok) return last;
  }
  return last;
}

}  // namespace

TransferResult transfer_get_with_retry(TransferSession* session, const std::string& url,
                                       std::int32_t timeout_ms, std::int32_t retries,
                                       const BytesCallback& on_bytes,
                                       const std::atomic<bool>* cancel,
                                       std::uint64_t max_body, std::string* recycled) {
  if (may_take_prefetch(session, on_bytes, recycled)) {
    if (auto taken = session->prefetches.take(prefetch_key("url ", url), max_body)) {
      return std::move(*taken);
    }
  }
  return get_with_retry(session, url, timeout_ms, retries, on_bytes, cancel, max_body, recycled);
}

TransferResult transfer_get_from_mirrors(TransferSession* session,
                                         const std::vector<std::string>& mirrors,
                                         const std::string& path, std::int32_t timeout_ms,
                                         const BytesCallback& on_bytes,
                                         const std::atomic<bool>* cancel,
                                         std::uint64_t max_body, std::string* recycled) {
  if (may_take_prefetch(session, on_bytes, recycled)) {
    const std::string key = prefetch_key("mirrors ", relative_path(path));
    if (auto taken = session->prefetches.take(key, max_body)) return std::move(*taken);
  }
  return get_from_mirrors(session, mirrors, path, timeout_ms, on_bytes, cancel, max_body,
                          recycled);
}

void prefetch_from_mirrors(TransferSession* session, const std::vector<std::string>& mirrors,
                           const std::string& path, std::int32_t timeout_ms,
                           std::uint64_t max_body) {
  if (session == nullptr) return;
  session->prefetches.start(
      prefetch_key("mirrors ", relative_path(path)), max_body,
      [session, mirrors, path, timeout_ms, max_body](const std::atomic<bool>* stop) {
        return get_from_mirrors(session, mirrors, path, timeout_ms, {}, stop, max_body, nullptr);
      });
}

void prefetch_with_retry(TransferSession* session, const std::string& url,
                         std::int32_t timeout_ms, std::int32_t retries, std::uint64_t max_body) {
  if (session == nullptr) return;
  session->prefetches.start(
      prefetch_key("url ", url), max_body,
      [session, url, timeout_ms, retries, max_body](const std::atomic<bool>* stop) {
        return get_with_retry(session, url, timeout_ms, retries, {}, stop, max_body, nullptr);
      });
}

}  // namespace quor::patch
