#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::test {

// An HTTP/1.1 forwarder on 127.0.0.1 in front of a loopback server (nginx) that holds chosen
// requests back until the test opens its gate: a launcher run can be stopped between two of its
// requests while the test changes the served tree. One request per connection (the forwarded
// request asks for "Connection: close", so the client reconnects for the next one).
//
// Bounded: a held request waits at most kMaxHoldSeconds and every socket wait gives up after
// kIdleSeconds, so a failing test cannot hang; the destructor stops everything.
class HoldingProxy {
 public:
  static constexpr int kMaxHoldSeconds = 60;
  static constexpr int kIdleSeconds = 30;

  // `hold` receives each request's path (without the query) and returns true for the ones that
  // wait at the gate. Throws std::runtime_error when it cannot listen.
  HoldingProxy(int upstream_port, std::function<bool(const std::string& path)> hold);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // Blocks until at least one request waits at the gate; false when none came within
  // kMaxHoldSeconds.
  bool wait_until_holding();
  // Lets every held request, and every later one, through.
  void open_gate();
  // The paths of all requests so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int client);
  bool pass_gate(const std::string& path);

  int upstream_port_;
  std::function<bool(const std::string&)> hold_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool gate_open_ = false;
  int holding_ = 0;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace quor::test
