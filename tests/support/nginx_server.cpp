/*
 * Runs a private nginx on loopback and answers questions about its traffic from its access log.
 * Configuration, pid file and logs share one work folder, which the constructor creates and the
 * destructor deletes after stopping the process. The queries keep no counters: each reads the log
 * again and filters its lines by path prefix or connection number. connection_mark() makes a
 * request of its own to learn a connection number, which body_bytes_sent_between() takes as a
 * bound. stop_serving() and serve_again() swap the process for a socket that holds its port, and
 * back.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quor::test {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// A port nobody listened on a moment ago. Another process may take it before nginx does; the
// caller then sees nginx fail to bind and tries again.
int pick_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then reads the choice back into `address`.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot reserve a loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// One TCP connect with nothing sent, so it works alike for plain and TLS listeners.
bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// With TLS a second, plain listener is added on `mark_port`, because connection_mark() speaks
// unencrypted HTTP. Without TLS one listener serves both purposes and `mark_port` is not used.
std::string listen_lines(const NginxOptions& options, int port, int mark_port) {
  if (!options.tls) return "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  std::ostringstream lines;
  lines << "    listen 127.0.0.1:" << port << " ssl" << (options.tls->http2 ? " http2" : "")
        << ";\n"
        << "    listen 127.0.0.1:" << mark_port << ";\n"
        << "    ssl_certificate \"" << options.tls->certificate << "\";\n"
        << "    ssl_certificate_key \"" << options.tls->key << "\";\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  return lines.str();
}

std::string config_text(const std::string& work, const std::string& root,
                        const NginxOptions& options, int port, int mark_port) {
  std::ostringstream conf;
  // "daemon off" and "master_process off" keep nginx in the very process that was forked, so its
  // pid can be waited for and signalled directly. The temp paths point into the work folder so
  // that nginx needs no write access to system folders. read_access_log() depends on the field
  // order of `quor_test`: status, bytes and request come first, protocol and connection are the
  // last two words.
  conf << "daemon off;\n"
       << "master_process off;\n"
       << "worker_processes 1;\n"
       << "pid \"" << work << "/nginx.pid\";\n"
       << "error_log \"" << work << "/error.log\" info;\n"
       << "events { worker_connections 512; }\n"
       << "http {\n"
       << "  log_format quor_test '$status $body_bytes_sent \"$request\" $server_protocol "
          "$connection';\n"
       << "  access_log \"" << work << "/access.log\" quor_test;\n"
       << "  client_body_temp_path \"" << work << "/client_body\";\n"
       << "  proxy_temp_path \"" << work << "/proxy\";\n"
       << "  fastcgi_temp_path \"" << work << "/fastcgi\";\n"
       << "  uwsgi_temp_path \"" << work << "/uwsgi\";\n"
       << "  scgi_temp_path \"" << work << "/scgi\";\n"
       << "  types { application/json json; text/plain tsv sig; }\n"
       << "  default_type application/octet-stream;\n"
       << "  sendfile on;\n"
       << "  tcp_nopush on;\n"
       << "  keepalive_timeout 65;\n"
       << "  keepalive_requests 100000;\n"
       << "  server {\n"
       << listen_lines(options, port, mark_port)
       << "    server_name localhost;\n"
       << "    root \"" << root << "\";\n"
       << "    location / { }\n"
       << options.server_directives << "\n"
       << "  }\n"
       << "}\n";
  return conf.str();
}

// A file that does not exist yet reads as an empty string rather than an error.
std::string read_text(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Starts nginx with stdout and stderr going to `output`; returns its pid.
pid_t spawn_nginx(const std::string& work, const std::string& output) {
  const std::string conf = work + "/nginx.conf";
  const std::string error_log = work + "/error.log";
  std::vector<std::string> args{kNginx, "-p", work + "/", "-c", conf, "-e", error_log};
  // Built before fork() because allocating memory in the child would not be async-signal-safe. The
  // pointers refer into `args`, which must stay unchanged until execv().
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork() failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A test that crashes must not leave
    // nginx running, hence the parent-death signal; it follows the forking thread, so a server
    // is best started from the test's own thread rather than a short-lived helper thread.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl() took effect, in which case no signal would ever
    // come; a changed parent pid reveals that.
    if (getppid() != parent) _exit(127);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (null_in >= 0) dup2(null_in, 0);
    // Drops every other inherited descriptor, so nginx does not keep the test's sockets, pipes or
    // files open.
    close_range(3, ~0U, 0);
    execv(kNginx, argv.data());
    // Reached only when execv() failed. _exit() skips the exit handlers copied from the test
    // process.
    _exit(127);
  }
  return pid;
}

// Polls every 10 ms until the child is collected; false means it was still running at the
// deadline. ECHILD counts as success, since there is then no such child left to wait for.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM asks nginx for a fast shutdown; SIGKILL follows only if it is still there after
// kStopTimeout. `pid` must be a child not yet reaped, or the signal could reach an unrelated
// process that got the same number.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  if (reap(pid, kStopTimeout)) return;
  kill(pid, SIGKILL);
  reap(pid, std::chrono::milliseconds(kStopTimeout));
}

// Only a taken port is worth another attempt with new numbers; other start failures are thrown.
enum class StartResult { running, port_taken };

// The pid file appears only after every listening socket is bound, so a connection that
// succeeds afterwards reaches this nginx, not some other process on the port.
StartResult wait_until_serving(pid_t pid, const std::string& work, int port) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This also reaps the child, so after port_taken the pid is no longer valid and the callers
    // clear `pid_`.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      const std::string log = read_text(work + "/error.log") + read_text(work + "/nginx.out");
      if (log.find("Address already in use") != std::string::npos) return StartResult::port_taken;
      throw std::runtime_error("nginx exited at start:\n" + log);
    }
    if (fs::exists(work + "/nginx.pid") && accepts_connections(port)) return StartResult::running;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopped before throwing, because a constructor that throws never gets its destructor run.
  stop(pid);
  throw std::runtime_error("nginx did not start accepting connections:\n" +
                           read_text(work + "/error.log"));
}

std::string make_work_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quor-nginx-XXXXXX";
  // mkdtemp() replaces the six X characters in place, so it needs a writable, null-terminated copy
  // of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot create nginx work folder");
  return buffer.data();
}

}  // namespace

// `root` is made absolute because nginx would resolve a relative one against its -p prefix, the
// work folder.
NginxServer::NginxServer(const std::string& root, const NginxOptions& options)
    : root_(fs::absolute(root).lexically_normal().string()), options_(options) {
  if (access(kNginx, X_OK) != 0) throw std::runtime_error(std::string(kNginx) + " is missing");
  work_dir_ = make_work_dir();
  try {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      port_ = pick_free_port();
      mark_port_ = options_.tls ? pick_free_port() : port_;
      // Each probe socket is closed before the next opens, so both picks can give the same port.
      // That uses up one attempt.
      if (mark_port_ == port_ && options_.tls) continue;
      // A pid file left from an earlier attempt would make wait_until_serving() trust the port too
      // early.
      fs::remove(work_dir_ + "/nginx.pid");
      write_file(work_dir_ + "/nginx.conf",
                 config_text(work_dir_, root_, options_, port_, mark_port_));
      pid_ = spawn_nginx(work_dir_, work_dir_ + "/nginx.out");
      if (wait_until_serving(pid_, work_dir_, port_) == StartResult::running) return;
      pid_ = 0;
    }
    throw std::runtime_error("nginx found no free loopback port");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(work_dir_, ignored);
    throw;
  }
}

// nginx goes first, as it still writes into the folder removed at the end.
NginxServer::~NginxServer() {
  if (pid_ > 0) stop(pid_);
  if (held_port_fd_ >= 0) close(held_port_fd_);
  std::error_code ignored;
  fs::remove_all(work_dir_, ignored);
}

std::string NginxServer::base_url() const { return url_for_host("127.0.0.1"); }

std::string NginxServer::url_for_host(const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

namespace {

struct LogLine {
  unsigned long long body_bytes = 0;
  std::string path;
  std::string protocol;
  unsigned long long connection = 0;  // nginx's serial number of the connection, in accept order
};

// nginx writes a log line only after the response has left, so a client can see the whole
// response a moment before its line appears. Reads until the log stops changing.
std::vector<LogLine> read_access_log(const std::string& path) {
  std::string text = read_text(path);
  // Two equal reads 20 ms apart end the wait; after 50 rounds, about a second, the latest text is
  // used as it is.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string again = read_text(path);
    if (again == text) break;
    text = std::move(again);
  }
  std::vector<LogLine> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    std::istringstream fields(line);
    std::string status, method, target;
    LogLine entry;
    fields >> status >> entry.body_bytes >> method >> target;
    // The target as the client sent it, so a query string is part of the path.
    entry.path = target;
    std::string word, before_last, last;
    while (fields >> word) {
      before_last = std::move(last);
      last = std::move(word);
    }
    entry.protocol = before_last;
    entry.connection = std::strtoull(last.c_str(), nullptr, 10);
    lines.push_back(entry);
  }
  return lines;
}

}  // namespace

// Sums response bodies without their headers, over the whole log, including whatever was sent in
// answer to marks.
unsigned long long NginxServer::body_bytes_sent() const {
  unsigned long long total = 0;
  for (const LogLine& line : read_access_log(work_dir_ + "/access.log")) total += line.body_bytes;
  return total;
}

// Opens a fresh connection, requests a unique target and looks up the serial number nginx logged
// for it. Connections accepted earlier have lower numbers and later ones higher, so the result
// divides traffic into before and after.
unsigned long long NginxServer::connection_mark() const {
  static std::atomic<unsigned> marks{0};
  const std::string target =
      "/.quor-mark-" + std::to_string(getpid()) + "-" + std::to_string(++marks);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(mark_port_));
  // HTTP/1.0 without keep-alive makes nginx close after answering, which ends the recv() loop
  // below.
  const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
  bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
  char buffer[4096];
  while (sent && recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
  if (!sent) throw std::runtime_error("cannot reach nginx for a mark");
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const LogLine& line : read_access_log(work_dir_ + "/access.log")) {
      if (line.path == target) return line.connection;
    }
  }
  throw std::runtime_error("nginx never logged the mark " + target);
}

// Both marks are exclusive: with 12 and 20, connections 13 to 19 count. A `before_mark` of 0 means
// no upper limit. The test is on when the connection was accepted, not the request, so requests on
// a keep-alive connection opened before the first mark are left out.
unsigned long long NginxServer::body_bytes_sent_between(const std::string& prefix,
                                                        unsigned long long after_mark,
                                                        unsigned long long before_mark) const {
  unsigned long long total = 0;
  for (const LogLine& line : read_access_log(work_dir_ + "/access.log")) {
    if (line.path.compare(0, prefix.size(), prefix) != 0) continue;
    if (line.connection <= after_mark) continue;
    if (before_mark != 0 && line.connection >= before_mark) continue;
    total += line.body_bytes;
  }
  return total;
}

// One entry per matching log line, duplicates kept. The order is that of the log, so it follows
// when responses finished rather than when requests arrived.
std::vector<std::string> NginxServer::protocols(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const LogLine& line : read_access_log(work_dir_ + "/access.log")) {
    if (line.path.compare(0, prefix.size(), prefix) == 0) found.push_back(line.protocol);
  }
  return found;
}

// The same number appearing twice means that two requests shared one connection.
std::vector<unsigned long long> NginxServer::connections(const std::string& prefix) const {
  std::vector<unsigned long long> found;
  for (const LogLine& line : read_access_log(work_dir_ + "/access.log")) {
    if (line.path.compare(0, prefix.size(), prefix) == 0) found.push_back(line.connection);
  }
  return found;
}

// A response still being sent has no log line yet and is not counted.
int NginxServer::request_count(const std::string& prefix) const {
  int count = 0;
  for (const LogLine& line : read_access_log(work_dir_ + "/access.log")) {
    if (line.path.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

int NginxServer::log_lines() const {
  return static_cast<int>(read_access_log(work_dir_ + "/access.log").size());
}

// Requests made by connection_mark() count here too, unless `prefix` matches their target.
int NginxServer::log_lines_outside(const std::string& prefix) const {
  int count = 0;
  for (const LogLine& line : read_access_log(work_dir_ + "/access.log")) {
    if (line.path.compare(0, prefix.size(), prefix) != 0) ++count;
  }
  return count;
}

void NginxServer::stop_serving() {
  if (pid_ <= 0) return;
  stop(pid_);
  // Cleared before the port is taken, so that a throw below does not leave the destructor
  // signalling a reaped pid.
  pid_ = 0;
  // Bound but not listening: a connection to the port is refused, as to a stopped service's.
  held_port_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  // Lets bind() succeed while old connections of nginx on this port are still in TIME_WAIT.
  setsockopt(held_port_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (held_port_fd_ < 0 ||
      bind(held_port_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (held_port_fd_ >= 0) close(held_port_fd_);
    // Reset so that neither the destructor nor serve_again() closes the descriptor a second time.
    held_port_fd_ = -1;
    throw std::runtime_error("cannot hold nginx's port " + std::to_string(port_));
  }
}

// Starts nginx from the configuration the constructor wrote, so URLs handed out earlier work
// again. There is no retry on another port for the same reason. Does nothing while nginx is
// running.
void NginxServer::serve_again() {
  if (pid_ > 0) return;
  // The port must be free before nginx tries to bind it.
  if (held_port_fd_ >= 0) close(held_port_fd_);
  held_port_fd_ = -1;
  fs::remove(work_dir_ + "/nginx.pid");
  pid_ = spawn_nginx(work_dir_, work_dir_ + "/nginx.out");
  if (wait_until_serving(pid_, work_dir_, port_) != StartResult::running) {
    pid_ = 0;
    throw std::runtime_error("nginx could not take its port " + std::to_string(port_) + " again");
  }
}

}  // namespace quor::test
