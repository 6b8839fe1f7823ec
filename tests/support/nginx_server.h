#pragma once
#include <string>

namespace quor::test {

// A real nginx serving `root` on 127.0.0.1 at an ephemeral port, from its own configuration in a
// temporary folder; started in the constructor (throws std::runtime_error when it cannot start),
// stopped in the destructor. Byte ranges, Content-Length and keep-alive as nginx does them.
class NginxServer {
 public:
  explicit NginxServer(const std::string& root);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // Bytes nginx has sent in response bodies since start, from its access log ($body_bytes_sent).
  unsigned long long body_bytes_sent() const;
  // Number of requests logged for paths that start with `prefix`.
  int request_count(const std::string& prefix = "/") const;
  // Number of lines in the access log: one per request answered, whole or cut off; and of those
  // for paths that do not start with `prefix`, from one reading of the log.
  int log_lines() const;
  int log_lines_outside(const std::string& prefix) const;

  // The service goes down: nginx stops, and its port refuses connections (it stays bound to a
  // socket of this object that never listens, so nothing else takes it) until serve_again(), which
  // starts nginx on the same port with the same log. Throws std::runtime_error when nginx does not
  // come back.
  void stop_serving();
  void serve_again();

  // Tells apart what two clients that follow each other were sent, even when nginx logs the end of
  // an aborted response after the next client began: a request of its own on a new connection,
  // whose serial number comes after every connection accepted before it and before every one
  // accepted after it. Returns that number.
  unsigned long long connection_mark() const;
  // Bytes sent in response bodies for paths that start with `prefix`, on connections accepted
  // after the mark `after_mark` (0: from the start) and before `before_mark` (0: up to now).
  unsigned long long body_bytes_sent_between(const std::string& prefix,
                                             unsigned long long after_mark,
                                             unsigned long long before_mark = 0) const;

 private:
  std::string work_dir_;
  std::string root_;
  int port_ = 0;
  int pid_ = 0;
  int held_port_fd_ = -1;  // while stopped
};

}  // namespace quor::test
