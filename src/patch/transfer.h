#pragma once
// Blocking HTTP(S) GETs whose whole body is held in memory, in three layers: one attempt, retried
// attempts of one URL that resume with a byte range, and a relative path tried on each mirror.
// Written once above the platform's HTTP client (platform/http.h); one session is shared by every
// thread of a run (connections are reused).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quor::patch {

struct TransferSession;  // opaque; shared by many threads at once

struct TransferResult {
  bool ok = false;
  std::int32_t status = 0;  // last HTTP status received; 0 when no response arrived
  std::string body;         // on failure: the bytes received before it
  std::string error;        // read only when ok is false
};

using BytesCallback = std::function<void(std::uint64_t count)>;

// Largest object any caller may receive unless it asks for less: a server that sends without end
// must not exhaust memory.
inline constexpr std::uint64_t kDefaultBodyLimit = 256ull * 1024 * 1024;

// Null on failure; the GET layers then report "WinHTTP session init failed".
TransferSession* open_transfer_session();
// Closes a non-null session and sets it to null; harmless on null.
void close_transfer_session(TransferSession*& session);

// One attempt. `range_start` > 0 sends "Range: bytes=<range_start>-". `max_body` bounds the whole
// object: range_start plus the bytes of this response. `recycled`, when given, is a buffer whose
// memory the body takes over (its content is dropped): a caller that fetches object after object
// hands each body back for the next, and its memory is never fresh again.
TransferResult transfer_get(TransferSession* session, const std::string& url, std::int32_t timeout_ms,
                            std::uint64_t range_start, const BytesCallback& on_bytes,
                            const std::atomic<bool>* cancel,
                            std::uint64_t max_body = kDefaultBodyLimit,
                            std::string* recycled = nullptr);

// Up to retries + 1 attempts; a partial body is resumed with a byte range; pauses of 150, 300,
// 600 ms ... between attempts. A response larger than `max_body` ends the attempts at once.
TransferResult transfer_get_with_retry(TransferSession* session, const std::string& url,
                                       std::int32_t timeout_ms, std::int32_t retries,
                                       const BytesCallback& on_bytes,
                                       const std::atomic<bool>* cancel,
                                       std::uint64_t max_body = kDefaultBodyLimit,
                                       std::string* recycled = nullptr);

// `path` on each mirror in order: one quick attempt (at most 2500 ms) on every mirror but the
// last, the full time-out and 2 retries on the last.
TransferResult transfer_get_from_mirrors(TransferSession* session,
                                         const std::vector<std::string>& mirrors,
                                         const std::string& path, std::int32_t timeout_ms,
                                         const BytesCallback& on_bytes,
                                         const std::atomic<bool>* cancel,
                                         std::uint64_t max_body = kDefaultBodyLimit,
                                         std::string* recycled = nullptr);

// Texts of the transfer layer that callers and tests compare against.
namespace transfer_text {
inline constexpr const char* kCancelled = "Cancelled";
inline constexpr const char* kSessionInitFailed = "WinHTTP session init failed";
inline constexpr const char* kTruncated = "Truncated transfer";
inline constexpr const char* kDeadline = "Transfer wall-clock deadline exceeded";
}  // namespace transfer_text

}  // namespace quor::patch
