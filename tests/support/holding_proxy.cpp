#include "support/holding_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace quor::test {
namespace {

constexpr int kPollMs = 100;
constexpr std::size_t kMaxHeadBytes = 65536;

// Waits until `fd` is readable (or writable); false on time-out, error or when `stop` says so.
template <typename Stop>
bool wait_for(int fd, short events, Stop stop) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(HoldingProxy::kIdleSeconds);
  while (!stop()) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, kPollMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return false;
}

template <typename Stop>
bool send_all(int fd, const char* data, std::size_t length, Stop stop) {
  while (length > 0) {
    if (!wait_for(fd, POLLOUT, stop)) return false;
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool starts_with_no_case(const std::string& line, const std::string& prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

// The request head with its own Connection header replaced by "Connection: close".
std::string closing_head(const std::string& head) {
  std::string result;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (!starts_with_no_case(line, "connection:")) result += line + "\r\n";
  }
  return result + "Connection: close\r\n\r\n";
}

// "GET /a/b?x HTTP/1.1" -> "/a/b".
std::string request_path(const std::string& head) {
  const std::size_t start = head.find(' ');
  if (start == std::string::npos) return "";
  const std::size_t end = head.find_first_of(" ?\r", start + 1);
  return head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace

HoldingProxy::HoldingProxy(int upstream_port, std::function<bool(const std::string&)> hold)
    : upstream_port_(upstream_port), hold_(std::move(hold)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("holding proxy: cannot listen on a loopback port");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HoldingProxy::~HoldingProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  acceptor_.join();
  // No new connections after the acceptor ended; the list is stable now.
  for (std::thread& connection : connections_) connection.join();
  close(listener_);
}

std::string HoldingProxy::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool HoldingProxy::wait_until_holding() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(kMaxHoldSeconds),
                           [this] { return holding_ > 0; });
}

void HoldingProxy::open_gate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
  }
  changed_.notify_all();
}

std::vector<std::string> HoldingProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HoldingProxy::accept_loop() {
  auto stop = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  };
  while (!stop()) {
    pollfd entry{listener_, POLLIN, 0};
    if (poll(&entry, 1, kPollMs) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

bool HoldingProxy::pass_gate(const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  requests_.push_back(path);
  if (!hold_(path)) return true;
  ++holding_;
  changed_.notify_all();
  changed_.wait_for(lock, std::chrono::seconds(kMaxHoldSeconds),
                    [this] { return gate_open_ || stopping_; });
  --holding_;
  return !stopping_;
}

void HoldingProxy::serve(int client) {
  auto stop = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  };
  std::string head;
  char buffer[65536];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHeadBytes) {
    if (!wait_for(client, POLLIN, stop)) break;
    const ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  int upstream = -1;
  if (head.find("\r\n\r\n") != std::string::npos && pass_gate(request_path(head))) {
    upstream = connect_loopback(upstream_port_);
  }
  if (upstream >= 0) {
    const std::string forwarded = closing_head(head);
    if (send_all(upstream, forwarded.data(), forwarded.size(), stop)) {
      // The upstream closes after its answer; copy everything until then.
      while (wait_for(upstream, POLLIN, stop)) {
        const ssize_t got = recv(upstream, buffer, sizeof buffer, 0);
        if (got <= 0 || !send_all(client, buffer, static_cast<std::size_t>(got), stop)) break;
      }
    }
    close(upstream);
  }
  shutdown(client, SHUT_RDWR);
  close(client);
}

}  // namespace quor::test
