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
  // The last response came on a connection that carries many requests at once (HTTP/2).
  bool multiplexed = false;
};

using BytesCallback = std::function<void(std::uint64_t count)>;

// Largest object any caller may receive unless it asks for less: a server that sends without end
// must not exhaust memory.
inline constexpr std::uint64_t kDefaultBodyLimit = 256ull * 1024 * 1024;

// What a run's session holds every transfer made through it to, whatever each caller passes.
//
// The player's download limit is one budget for the whole run, spent by the transfer layer itself
// as the bytes arrive. It sits in the session rather than in a progress callback each caller would
// have to pass: every download of a run (release and signatures, changelog, verification index,
// manifest, chunks, a new launcher) goes through the run's one session, so none can leave the
// limit out, and one that a later change adds is covered without a word. The realm status poller
// opens a session of its own without a limit.
//
// The run's cancel flag ends any wait for that budget, so a limit never holds a cancelled run.
// Whether a transfer itself ends at a cancellation stays each caller's choice (its `cancel`
// argument): the run's documents are fetched whole and the stages look at the flag between
// their steps.
struct SessionLimits {
  std::uint64_t download_limit_kib = 0;  // KiB per second for all transfers together; 0: none
  const std::atomic<bool>* cancel = nullptr;  // the run's; may be null
};

// Null on failure; the GET layers then report "WinHTTP session init failed". The session may be
// used by many threads at once; the limits hold for all of them together.
TransferSession* open_transfer_session(const SessionLimits& limits = {});
// Closes a non-null session and sets it to null; harmless on null.
void close_transfer_session(TransferSession*& session);

// Closes a run's session on every way out of the run, exceptions included.
struct SessionCloser {
  TransferSession*& session;
  ~SessionCloser() { close_transfer_session(session); }
};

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

// Starts fetching `path` from the mirrors on a thread of the session, as
// transfer_get_from_mirrors(session, mirrors, path, timeout_ms, {}, nullptr, max_body) would: that
// call then waits for it and takes its result instead of asking again (prefetch.h). For the run's
// documents, which the run will read whatever they hold; closing the session ends what nobody
// took.
void prefetch_from_mirrors(TransferSession* session, const std::vector<std::string>& mirrors,
                           const std::string& path, std::int32_t timeout_ms,
                           std::uint64_t max_body);
// Likewise for transfer_get_with_retry(session, url, timeout_ms, retries, {}, nullptr, max_body).
void prefetch_with_retry(TransferSession* session, const std::string& url,
                         std::int32_t timeout_ms, std::int32_t retries, std::uint64_t max_body);

// Texts of the transfer layer that callers and tests compare against.
namespace transfer_text {
inline constexpr const char* kCancelled = "Cancelled";
inline constexpr const char* kSessionInitFailed = "WinHTTP session init failed";
inline constexpr const char* kTruncated = "Truncated transfer";
inline constexpr const char* kDeadline = "Transfer wall-clock deadline exceeded";
}  // namespace transfer_text

}  // namespace quor::patch
