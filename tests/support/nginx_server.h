#pragma once
#include <optional>
#include <string>
#include <vector>

namespace quor::test {

// HTTPS with a certificate of the test's own (test_authority.h).
struct NginxTls {
  std::string certificate;  // PEM files
  std::string key;
  bool http2 = true;  // offered by ALPN; without it every request is HTTP/1.1
};

struct NginxOptions {
  // Serve HTTPS on port(); the connection marks then use a plain listener of their own.
  std::optional<NginxTls> tls;
  // Directives added to the server block, such as a location of the test's own.
  std::string server_directives;
};

// A real nginx serving `root` on 127.0.0.1 at an ephemeral port, from its own configuration in a
// temporary folder; started in the constructor (throws std::runtime_error when it cannot start),
// stopped in the destructor. Byte ranges, Content-Length and keep-alive as nginx does them.
class NginxServer {
 public:
  explicit NginxServer(const std::string& root, const NginxOptions& options = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https:" with TLS)
  // The same server under a host name the test resolves to loopback: "https://<host>:<port>".
  std::string url_for_host(const std::string& host) const;
  // Bytes nginx has sent in response bodies since start, from its access log ($body_bytes_sent).
  unsigned long long body_bytes_sent() const;
  // Number of requests logged for paths that start with `prefix`.
  int request_count(const std::string& prefix = "/") const;
  // The protocol of each request logged for paths that start with `prefix`, in log order, as
  // nginx names it ($server_protocol: "HTTP/1.1", "HTTP/2.0").
  std::vector<std::string> protocols(const std::string& prefix = "/") const;
  // The serial number of the connection of each of those requests, in log order.
  std::vector<unsigned long long> connections(const std::string& prefix = "/") const;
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
  NginxOptions options_;
  int port_ = 0;
  int mark_port_ = 0;  // a plain listener beside a TLS one
  int pid_ = 0;
  int held_port_fd_ = -1;  // while stopped
};

}  // namespace quor::test
