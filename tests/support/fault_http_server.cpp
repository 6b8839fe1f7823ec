#include "support/fault_http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/loopback_socket.h"

namespace quor::test {

FaultResponse ok_body(std::string body) {
  FaultResponse response;
  response.body = std::move(body);
  return response;
}

FaultResponse status_only(int status, std::string body) {
  FaultResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

FaultResponse ranged(FaultResponse response) {
  response.honour_range = true;
  return response;
}

FaultResponse cut_after(FaultResponse response, std::int64_t bytes) {
  response.cut_after = bytes;
  return response;
}

FaultResponse redirect(int status, const std::string& location) {
  FaultResponse response;
  response.status = status;
  response.headers.emplace_back("Location", location);
  return response;
}

namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kSendBlock = 64 * 1024;

struct Route {
  std::vector<FaultResponse> sequence;
  std::size_t served = 0;
};

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

using sockets::Socket;

bool send_all(Socket fd, const char* data, std::size_t length) {
  while (length > 0) {
    const long long sent = sockets::send_some(fd, data, length);
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_all(Socket fd, const std::string& bytes) { return send_all(fd, bytes.data(), bytes.size()); }

// "bytes=1000-" -> 1000; -1 when there is no usable open-ended range.
std::int64_t range_start_of(const std::string& range) {
  const std::string prefix = "bytes=";
  if (range.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string rest = range.substr(prefix.size());
  if (rest.empty() || rest.back() != '-' || rest.find_first_not_of("0123456789-") != std::string::npos) {
    return -1;
  }
  return std::stoll(rest.substr(0, rest.size() - 1));
}

}  // namespace

namespace detail {

struct FaultServerState {
  sockets::Socket listen_fd = sockets::kNoSocket;
  int port = 0;
  std::atomic<bool> stopping{false};

  std::mutex pause_lock;
  std::condition_variable wake;

  mutable std::mutex lock;  // everything below
  std::map<std::string, Route> routes;
  std::vector<RecordedRequest> log;
  int connections = 0;
  std::set<sockets::Socket> open_fds;
  std::vector<std::thread> workers;

  std::thread acceptor;

  // False when the server is stopping; pauses end early then.
  bool pause(int ms) {
    std::unique_lock<std::mutex> guard(pause_lock);
    return !wake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
  }

  FaultResponse choose(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = routes.find(path);
    if (found == routes.end() || found->second.sequence.empty()) {
      return status_only(404, "no route\n");
    }
    Route& route = found->second;
    const std::size_t index = std::min(route.served, route.sequence.size() - 1);
    ++route.served;
    return route.sequence[index];
  }
};

}  // namespace detail

namespace {

using State = detail::FaultServerState;

// Reads one request head from `pending` plus the socket; false on end of stream or garbage.
bool read_request(Socket fd, std::string& pending, RecordedRequest& request) {
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHeadBytes) return false;
    char buffer[4096];
    const long long got = sockets::receive_some(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string head = pending.substr(0, head_end);
  pending.erase(0, head_end + 4);

  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t first_blank = request_line.find(' ');
  const std::size_t second_blank = request_line.find(' ', first_blank + 1);
  if (first_blank == std::string::npos || second_blank == std::string::npos) return false;
  request.method = request_line.substr(0, first_blank);
  request.target = request_line.substr(first_blank + 1, second_blank - first_blank - 1);
  request.path = request.target.substr(0, request.target.find('?'));

  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                             : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers[lower(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
  }
  auto header = [&](const char* name) {
    auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
  };
  request.range = header("range");
  request.user_agent = header("user-agent");
  return true;
}

std::string as_chunk(const std::string& piece) {
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  return size_line + piece + "\r\n";
}

// Sends the body bytes with the cuts, stalls and pacing the response asks for. False when the
// connection must be closed afterwards (cut, endless, failed send, server stopping).
bool send_body(State& state, Socket fd, const FaultResponse& response, const std::string& slice) {
  std::string endless_block;
  if (response.endless) {
    const std::string unit = response.body.empty() ? std::string("x") : response.body;
    while (endless_block.size() < kSendBlock) endless_block += unit;
  }
  const std::uint64_t total =
      response.endless ? std::numeric_limits<std::uint64_t>::max() : slice.size();
  const bool has_cut = response.cut_after >= 0;
  const bool has_stall = response.stall_after >= 0;
  const auto cut = static_cast<std::uint64_t>(std::max<std::int64_t>(response.cut_after, 0));
  const auto stall = static_cast<std::uint64_t>(std::max<std::int64_t>(response.stall_after, 0));
  bool stalled = false;
  std::uint64_t sent = 0;
  while (sent < total) {
    if (state.stopping || (has_cut && sent >= cut)) return false;
    if (has_stall && !stalled && sent >= stall) {
      stalled = true;
      if (!state.pause(response.stall_ms)) return false;
    }
    std::uint64_t count = response.trickle_ms > 0 ? 1 : kSendBlock;
    count = std::min(count, total - sent);
    if (has_cut) count = std::min(count, cut - sent);
    if (has_stall && !stalled) count = std::min(count, stall - sent);
    const std::string piece = response.endless
                                  ? endless_block.substr(0, static_cast<std::size_t>(count))
                                  : slice.substr(static_cast<std::size_t>(sent),
                                                 static_cast<std::size_t>(count));
    if (!send_all(fd, response.chunked ? as_chunk(piece) : piece)) return false;
    sent += count;
    if (response.trickle_ms > 0 && !state.pause(response.trickle_ms)) return false;
  }
  if (has_cut) return false;
  if (response.chunked && !send_all(fd, "0\r\n\r\n")) return false;
  return true;
}

// A head that never completes; ends when the client or the server gives up.
bool trickle_head(State& state, Socket fd, const FaultResponse& response) {
  if (response.head_trickle_ms > 0 && !send_all(fd, "HTTP/1.1 200 OK\r\n")) return false;
  for (int n = 0; !state.stopping; ++n) {
    const bool sent = response.head_trickle_ms > 0
                          ? send_all(fd, "X-Trickle-" + std::to_string(n) + ": 1\r\n")
                          : send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (!sent) return false;
    if (!state.pause(response.head_trickle_ms > 0 ? response.head_trickle_ms
                                                  : response.continue_trickle_ms)) {
      return false;
    }
  }
  return false;
}

// Answers one request; false when the connection is to be closed.
bool respond(State& state, Socket fd, const RecordedRequest& request, const FaultResponse& response) {
  if (response.stall_before_ms > 0 && !state.pause(response.stall_before_ms)) return false;
  if (response.hang_up) return false;
  if (response.head_trickle_ms > 0 || response.continue_trickle_ms > 0) {
    return trickle_head(state, fd, response);
  }
  int status = response.status;
  std::string slice = response.body;
  std::string content_range;
  const std::int64_t range_start = range_start_of(request.range);
  if (response.honour_range && range_start >= 0) {
    const auto size = static_cast<std::int64_t>(response.body.size());
    if (range_start >= size) {
      status = 416;
      slice.clear();
      content_range = "bytes */" + std::to_string(size);
    } else {
      status = 206;
      slice = response.body.substr(static_cast<std::size_t>(range_start));
      content_range = "bytes " + std::to_string(range_start) + "-" + std::to_string(size - 1) +
                      "/" + std::to_string(size);
    }
  }
  const bool length_known = response.chunked || response.send_content_length;
  const bool keep_alive = length_known && response.cut_after < 0 && !response.endless &&
                          (response.content_length < 0 || response.chunked);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (response.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (response.send_content_length) {
    const std::int64_t announced = response.content_length >= 0
                                       ? response.content_length
                                       : static_cast<std::int64_t>(slice.size());
    head += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return false;
  return send_body(state, fd, response, slice) && keep_alive;
}

void serve_connection(std::shared_ptr<State> state, Socket fd, int connection) {
  std::string pending;
  RecordedRequest request;
  while (!state->stopping && read_request(fd, pending, request)) {
    request.connection = connection;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->log.push_back(request);
    }
    const FaultResponse response = state->choose(request.path);
    if (response.on_request) response.on_request();
    if (!respond(*state, fd, request, response)) break;
    request = RecordedRequest();
  }
  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->open_fds.erase(fd);
  }
  sockets::shut_down(fd);
}

void accept_connections(std::shared_ptr<State> state) {
  while (!state->stopping) {
    const Socket fd = sockets::accept_connection(state->listen_fd);
    if (fd == sockets::kNoSocket) {
      if (state->stopping) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->stopping) {
      sockets::close_socket(fd);
      return;
    }
    const int connection = ++state->connections;
    state->open_fds.insert(fd);
    state->workers.emplace_back(serve_connection, state, fd, connection);
  }
}

}  // namespace

FaultHttpServer::FaultHttpServer() : state_(std::make_shared<detail::FaultServerState>()) {
  state_->listen_fd = sockets::listen_on_loopback(state_->port);
  state_->acceptor = std::thread(accept_connections, state_);
}

FaultHttpServer::~FaultHttpServer() {
  state_->stopping = true;
  {
    std::lock_guard<std::mutex> guard(state_->pause_lock);
    state_->wake.notify_all();
  }
  sockets::stop_listening(state_->listen_fd);
  state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    for (const sockets::Socket fd : state_->open_fds) sockets::interrupt(fd);
    workers.swap(state_->workers);
  }
  for (std::thread& worker : workers) worker.join();
  sockets::close_listener(state_->listen_fd);
}

int FaultHttpServer::port() const { return state_->port; }

std::string FaultHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::string FaultHttpServer::url(const std::string& path) const { return base_url() + path; }

void FaultHttpServer::set_route(const std::string& path, std::vector<FaultResponse> sequence) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->routes[path] = Route{std::move(sequence), 0};
}

void FaultHttpServer::set_route(const std::string& path, FaultResponse response) {
  set_route(path, std::vector<FaultResponse>{std::move(response)});
}

std::vector<RecordedRequest> FaultHttpServer::requests() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->log;
}

std::vector<RecordedRequest> FaultHttpServer::requests_for(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

int FaultHttpServer::connections_accepted() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->connections;
}

}  // namespace quor::test
