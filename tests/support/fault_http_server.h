#pragma once
// A small HTTP/1.1 server for tests that need a misbehaving peer: it cuts connections, stalls,
// trickles, sends without end, ignores or honours byte ranges, answers any status -- whatever a
// route says. Everything else (real documents, real ranges) is the job of NginxServer.
//
//   quor::test::FaultHttpServer server;
//   server.set_route("/blob", {cut_after(ok_body(data), 1000), ranged(ok_body(data))});
//   ... transfer from server.url("/blob") ...
//   EXPECT_EQ(server.requests_for("/blob")[1].range, "bytes=1000-");
//
// Listens on 127.0.0.1 at an ephemeral port from construction to destruction; every connection
// has its own thread and keep-alive is honoured while responses are complete. Thread-safe: routes
// may be changed and requests read while clients are talking to it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quor::test {

namespace detail {
struct FaultServerState;
}  // namespace detail

// How to answer one request.
struct FaultResponse {
  int status = 200;
  std::string body;
  // Send "Content-Length" (the real length of what is sent, or `content_length` when set).
  // Without it the body ends when the server closes the connection, unless `chunked`.
  bool send_content_length = true;
  std::int64_t content_length = -1;  // announced length when >= 0, whatever is really sent
  bool chunked = false;              // "Transfer-Encoding: chunked" instead of a length
  // Answer "Range: bytes=N-" with 206, "Content-Range" and the body from N (416 when N is past
  // the end). When false a Range header is ignored and the whole body goes out with `status`.
  bool honour_range = false;
  // Close the connection after this many body bytes (-1: never). With a Content-Length this is a
  // truncated response; in chunked mode the terminating chunk never comes.
  std::int64_t cut_after = -1;
  int stall_before_ms = 0;           // wait before the status line
  bool hang_up = false;              // then close the connection without answering at all
  std::int64_t stall_after = -1;     // after this many body bytes ...
  int stall_ms = 0;                  // ... wait this long
  int trickle_ms = 0;                // when > 0: one body byte, then this pause, and so on
  bool endless = false;              // a body of repeated `body` bytes (or 'x') that never ends
  // Heads that never end: when > 0, the status line and then one header line per pause, or one
  // "100 Continue" interim answer per pause, until the client goes away.
  int head_trickle_ms = 0;
  int continue_trickle_ms = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. Location
  // Runs on the server thread when this answer is chosen, before any byte of it is sent.
  std::function<void()> on_request;
};

// Shorthands for common answers; they return a copy to adjust further.
FaultResponse ok_body(std::string body);
FaultResponse status_only(int status, std::string body = {});
FaultResponse ranged(FaultResponse response);                    // honour_range = true
FaultResponse cut_after(FaultResponse response, std::int64_t bytes);
FaultResponse redirect(int status, const std::string& location);

struct RecordedRequest {
  std::string method;
  std::string target;      // as sent, query included
  std::string path;        // target without the query
  std::string range;       // value of the Range header ("bytes=1000-"); empty when absent
  std::string user_agent;  // value of the User-Agent header
  std::map<std::string, std::string> headers;  // every header, names in lower case
  int connection = 0;      // 1 for the first connection accepted, 2 for the next, ...

  bool has_header(const std::string& lower_case_name) const {
    return headers.count(lower_case_name) != 0;
  }
};

class FaultHttpServer {
 public:
  FaultHttpServer();  // throws std::runtime_error when it cannot listen
  ~FaultHttpServer();
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  int port() const;
  std::string base_url() const;                   // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const;  // base_url() + path

  // The n-th request for `path` (query ignored) gets sequence[n]; the last entry answers every
  // request after it. Replaces the route's earlier sequence and restarts its count. Paths without
  // a route get 404.
  void set_route(const std::string& path, std::vector<FaultResponse> sequence);
  void set_route(const std::string& path, FaultResponse response);

  std::vector<RecordedRequest> requests() const;  // every request so far, in arrival order
  std::vector<RecordedRequest> requests_for(const std::string& path) const;
  int connections_accepted() const;

 private:
  std::shared_ptr<detail::FaultServerState> state_;
};

}  // namespace quor::test
