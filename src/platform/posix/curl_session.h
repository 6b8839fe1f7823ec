#pragma once
// Inside of an HTTP session on libcurl, shared by the files of the curl client only.
//
// One multi handle carries every request of the session, so that the requests to one server share
// its connections and, where the server speaks HTTP/2, travel many at a time on each of them:
// libcurl multiplexes only transfers of one multi handle, and a multi handle may be driven by one
// thread only. That thread is the session's pump. A caller's thread hands its request over in an
// Exchange, waits on it, and runs the rules' handlers itself with what the pump filled in; the
// pump never runs a handler, so nothing the rules do (a download limit that waits, a handler that
// throws) can hold up the other requests or pass through curl's C frames.
#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http.h"

namespace quor::platform {

// Connections per server. HTTP/2 carries many requests at once on each, spread evenly over them;
// a server without it gets one request per connection, as many at once as the caller asks up to
// this.
inline constexpr long kMaxConnectionsPerHost = 8;
inline constexpr long kMinStreamsPerConnection = 8;
// Body bytes the pump holds for one request before it pauses the request until its caller has
// taken them: a caller held back by the download limit holds the server back with it.
inline constexpr std::size_t kInboxBytes = 1024 * 1024;

// One request between its caller's thread and the pump.
struct Exchange {
  CURL* easy = nullptr;  // set up by the caller before it is submitted

  // ---- The pump's alone while the request runs ----
  HttpHead parsing;  // head of the response being received; a followed redirect starts a new one
  bool parsing_has_location = false;

  // ---- Shared, under `lock` ----
  std::mutex lock;
  std::condition_variable news;  // the pump filled something in or finished an errand
  bool activity = false;         // the request went out or bytes arrived since the caller looked
  bool head_ready = false;       // the final head is complete
  HttpHead head;                 // the final head, once head_ready
  std::string inbox;             // body bytes the caller has not taken yet
  bool paused = false;           // the pump paused the request because the inbox is full
  bool done = false;             // the pump let go of the request; nothing below changes after
  CURLcode code = CURLE_OK;      // curl's result once done
  // Errands for the pump, each acknowledged by decrementing `errands`: the caller may not let the
  // exchange go while one is outstanding.
  bool want_stop = false;
  bool want_resume = false;
  int errands = 0;
};

// The pump runs while the session has requests and leaves when the last one ended, so an idle
// session holds no thread (a process that forks or starts another program meanwhile copies no
// busy one); the next request starts it again. Its thread is detached: once it signed off under
// the lock it touches nothing of the session, which may then go.
struct HttpSession {
  std::string user_agent;
  CURLM* multi = nullptr;  // the pump's alone while it runs

  std::mutex lock;                   // guards everything below
  std::condition_variable signed_off;
  std::vector<Exchange*> arriving;   // requests for the pump to start
  std::vector<Exchange*> errands;    // exchanges with a stop or resume to carry out
  bool pumping = false;              // the pump runs and will look at the lists again
};

// Hands a configured request to the pump, starting it when it is not running; false when no
// thread can be started.
bool submit_exchange(HttpSession& session, Exchange& exchange);
// Asks the pump to resume a paused request or (stop) to end it. Any caller thread.
void send_errand(HttpSession& session, Exchange& exchange, bool stop);

}  // namespace quor::platform
