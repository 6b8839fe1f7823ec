#include "platform/posix/curl_session.h"

#include <mutex>

#include "platform/http.h"

namespace quor::platform {
namespace {

// curl_global_init is only thread-safe on some builds; every session goes through here first.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Null for a kind of data this curl knows and this build does not.
std::mutex* share_lock(void* user, curl_lock_data data) {
  auto& locks = static_cast<HttpSession*>(user)->share_locks;
  const auto index = static_cast<std::size_t>(data);
  return index < locks.size() ? &locks[index] : nullptr;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  if (std::mutex* lock = share_lock(user, data)) lock->lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  if (std::mutex* lock = share_lock(user, data)) lock->unlock();
}

bool configure_share(HttpSession& session) {
  CURLSH* share = session.share;
  return curl_share_setopt(share, CURLSHOPT_USERDATA, &session) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
}

}  // namespace

HttpSession* open_http_session(const std::string& user_agent) {
  if (!curl_ready()) return nullptr;
  auto* session = new HttpSession();
  session->user_agent = user_agent;
  session->share = curl_share_init();
  if (session->share == nullptr || !configure_share(*session)) {
    close_http_session(session);
    return nullptr;
  }
  return session;
}

void close_http_session(HttpSession*& session) {
  if (session == nullptr) return;
  // Channels first: closing their connections may still touch the shared TLS session cache.
  for (CURLM* channel : session->idle_channels) curl_multi_cleanup(channel);
  session->idle_channels.clear();
  if (session->share != nullptr) curl_share_cleanup(session->share);
  delete session;
  session = nullptr;
}

CURLM* acquire_channel(HttpSession& session) {
  {
    std::lock_guard<std::mutex> guard(session.pool_lock);
    if (!session.idle_channels.empty()) {
      CURLM* channel = session.idle_channels.back();
      session.idle_channels.pop_back();
      return channel;
    }
  }
  CURLM* channel = curl_multi_init();
  // A blocking transfer has one request on its channel; a few spare connections cover redirects.
  if (channel != nullptr) curl_multi_setopt(channel, CURLMOPT_MAXCONNECTS, 4L);
  return channel;
}

void release_channel(HttpSession& session, CURLM* channel) {
  {
    std::lock_guard<std::mutex> guard(session.pool_lock);
    if (session.idle_channels.size() < kMaxIdleChannels) {
      session.idle_channels.push_back(channel);
      return;
    }
  }
  curl_multi_cleanup(channel);
}

}  // namespace quor::platform
