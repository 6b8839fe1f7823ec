#include "platform/posix/curl_session.h"

#include <algorithm>
#include <thread>

namespace quor::platform {
namespace {

// curl_global_init is only thread-safe on some builds; every session goes through here first.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool configure_multi(CURLM* multi) {
  return curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK &&
         curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost) ==
             CURLM_OK &&
         // Idle connections kept: every server's share, a few more for mirrors and redirects.
         curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2 * kMaxConnectionsPerHost) == CURLM_OK;
}

// The pump lets go of a request: from here on the caller alone touches it.
void finish(Exchange& exchange, CURLcode code) {
  std::lock_guard<std::mutex> guard(exchange.lock);
  exchange.done = true;
  exchange.code = code;
  exchange.news.notify_all();
}

void acknowledge_errand(Exchange& exchange) {
  std::lock_guard<std::mutex> guard(exchange.lock);
  --exchange.errands;
  exchange.news.notify_all();
}

class Pump {
 public:
  explicit Pump(HttpSession& session) : session_(session) {}

  void run() {
    while (take_work()) {
      int still_running = 0;
      curl_multi_perform(session_.multi, &still_running);
      collect_finished();
      // curl_multi_wakeup ends the wait when a caller hands over work; with nothing left, the
      // pump looks for work once more and signs off.
      if (!running_.empty()) curl_multi_poll(session_.multi, nullptr, 0, 1000, nullptr);
    }
  }

 private:
  // Starts what arrived and carries out errands; false when nothing is left to do, and then the
  // pump has signed off.
  bool take_work() {
    std::vector<Exchange*> arriving;
    std::vector<Exchange*> errands;
    {
      std::lock_guard<std::mutex> guard(session_.lock);
      arriving.swap(session_.arriving);
      errands.swap(session_.errands);
      if (running_.empty() && arriving.empty() && errands.empty()) {
        session_.pumping = false;
        session_.signed_off.notify_all();
        return false;
      }
    }
    for (Exchange* exchange : arriving) start(*exchange);
    for (Exchange* exchange : errands) carry_out(*exchange);
    return true;
  }

  void start(Exchange& exchange) {
    spread_over_connections(running_.size() + 1);
    curl_easy_setopt(exchange.easy, CURLOPT_PRIVATE, &exchange);
    if (curl_multi_add_handle(session_.multi, exchange.easy) != CURLM_OK) {
      finish(exchange, CURLE_FAILED_INIT);
      return;
    }
    running_.push_back(&exchange);
  }

  void carry_out(Exchange& exchange) {
    bool stop = false;
    bool resume = false;
    bool done = false;
    {
      std::lock_guard<std::mutex> guard(exchange.lock);
      stop = exchange.want_stop;
      resume = exchange.want_resume;
      exchange.want_resume = false;
      done = exchange.done;
    }
    if (!done && stop) {
      // Mid-transfer this ends the request: an HTTP/1.1 connection is closed, so a cut-short
      // response never serves another request; an HTTP/2 stream is reset, its connection kept.
      remove(exchange, CURLE_OK);
    } else if (!done && resume) {
      // May deliver held bytes at once, into the write callback: no lock of ours is held here.
      curl_easy_pause(exchange.easy, CURLPAUSE_CONT);
    }
    acknowledge_errand(exchange);
  }

  // Requests share the connections: one connection's window holds only so many bytes in flight
  // (what the two ends' socket buffers allow), so on a long fast line the requests must travel on
  // several, not all on the first. A connection takes a share of the requests running, and at
  // least kMinStreamsPerConnection: a few requests at once (the documents of a run, the first
  // chunks) go on the connection already open rather than wait for new ones to be set up.
  void spread_over_connections(std::size_t requests) {
    const auto connections = static_cast<std::size_t>(kMaxConnectionsPerHost);
    const long share = static_cast<long>((requests + connections - 1) / connections);
    const long per_connection = std::max(kMinStreamsPerConnection, share);
    if (per_connection == streams_per_connection_) return;
    streams_per_connection_ = per_connection;
    curl_multi_setopt(session_.multi, CURLMOPT_MAX_CONCURRENT_STREAMS, per_connection);
  }

  void remove(Exchange& exchange, CURLcode code) {
    curl_multi_remove_handle(session_.multi, exchange.easy);
    running_.erase(std::remove(running_.begin(), running_.end(), &exchange), running_.end());
    finish(exchange, code);
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(session_.multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Exchange* exchange = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
      // Read the result before the handle is removed: the message belongs to it.
      const CURLcode code = message->data.result;
      if (exchange != nullptr) remove(*exchange, code);
    }
  }

  HttpSession& session_;
  std::vector<Exchange*> running_;
  long streams_per_connection_ = 0;
};

void wake_pump(HttpSession& session) { curl_multi_wakeup(session.multi); }

}  // namespace

HttpSession* open_http_session(const std::string& user_agent) {
  if (!curl_ready()) return nullptr;
  auto* session = new HttpSession();
  session->user_agent = user_agent;
  session->multi = curl_multi_init();
  if (session->multi == nullptr || !configure_multi(session->multi)) {
    close_http_session(session);
    return nullptr;
  }
  return session;
}

// Every request of the session has ended before it is closed: the pump signs off, if it has not.
void close_http_session(HttpSession*& session) {
  if (session == nullptr) return;
  {
    std::unique_lock<std::mutex> guard(session->lock);
    session->signed_off.wait(guard, [session] { return !session->pumping; });
  }
  if (session->multi != nullptr) curl_multi_cleanup(session->multi);
  delete session;
  session = nullptr;
}

namespace {

// Under the session's lock: makes sure a pump will look at the lists.
bool keep_pumping(HttpSession& session) {
  if (session.pumping) return true;
  try {
    std::thread([&session] { Pump(session).run(); }).detach();
  } catch (...) {
    return false;
  }
  session.pumping = true;
  return true;
}

}  // namespace

bool submit_exchange(HttpSession& session, Exchange& exchange) {
  {
    std::lock_guard<std::mutex> guard(session.lock);
    session.arriving.push_back(&exchange);
    if (!keep_pumping(session)) {
      session.arriving.pop_back();
      return false;
    }
  }
  wake_pump(session);
  return true;
}

// An errand may come after the request ended and the pump signed off (a handler that stops at the
// last bytes): it then starts a pump to acknowledge it. Should no thread start, the errand is
// acknowledged here, as nothing is left to carry out: the request ended before it went to a pump,
// or its pump is gone.
void send_errand(HttpSession& session, Exchange& exchange, bool stop) {
  {
    std::lock_guard<std::mutex> guard(exchange.lock);
    if (stop) {
      exchange.want_stop = true;
    } else {
      exchange.want_resume = true;
    }
    ++exchange.errands;
  }
  bool pumping = false;
  {
    std::lock_guard<std::mutex> guard(session.lock);
    session.errands.push_back(&exchange);
    pumping = keep_pumping(session);
    if (!pumping) session.errands.pop_back();
  }
  if (pumping) {
    wake_pump(session);
  } else {
    acknowledge_errand(exchange);
  }
}

}  // namespace quor::platform
