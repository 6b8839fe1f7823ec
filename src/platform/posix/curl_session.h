#pragma once
// Inside of an HTTP session on libcurl, shared by the files of the curl client only.
//
// libcurl does not support one connection cache shared by threads that transfer at the same time,
// so connections are kept by a pool of multi handles instead: a transfer borrows one idle handle
// (with whatever live connections it holds), runs on it alone and gives it back. The share object
// carries only what curl allows across threads: the name cache and the TLS session cache.
#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace quor::platform {

struct HttpSession {
  std::string user_agent;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as curl asks; indexed by curl_lock_data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_lock;
  std::vector<CURLM*> idle_channels;
};

// Idle channels kept per session: up to this many connections per server stay open for reuse.
inline constexpr std::size_t kMaxIdleChannels = 16;

// An idle multi handle of the session, or a new one; null when curl cannot create one.
CURLM* acquire_channel(HttpSession& session);
// Gives a channel back for reuse (it must hold no transfer); closed when the pool is full.
void release_channel(HttpSession& session, CURLM* channel);

}  // namespace quor::platform
