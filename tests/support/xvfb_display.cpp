#include "support/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace quor::test {
namespace {

constexpr const char kXvfb[] = "/usr/bin/Xvfb";

void remember_env(const char* name, bool& had, std::string& value) {
  const char* current = std::getenv(name);
  had = current != nullptr;
  if (had) value = current;
}

void restore_env(const char* name, bool had, const std::string& value) {
  if (had) {
    setenv(name, value.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Reads Xvfb's "N\n" from the pipe; empty when the server ended or stayed silent for a minute.
std::string read_display_number(int fd) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};  // the server ended before it was ready
    if (c == '\n') return number;
    if (c < '0' || c > '9') return {};
    number += c;
  }
}

// Held while one Xvfb picks its display: two servers that start at once may both try the same
// free number, and the one that loses removes the socket of the one that won, leaving a display
// no client can open. Tests of every build on this machine take turns through this lock.
class DisplayPickLock {
 public:
  DisplayPickLock() : fd_(::open("/tmp/quor-xvfb-display.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DisplayPickLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DisplayPickLock(const DisplayPickLock&) = delete;
  DisplayPickLock& operator=(const DisplayPickLock&) = delete;

 private:
  int fd_;
};

}  // namespace

XvfbDisplay::XvfbDisplay() {
  if (access(kXvfb, X_OK) != 0) throw std::runtime_error("Xvfb is not installed at /usr/bin/Xvfb");
  const DisplayPickLock picking;
  int ready_pipe[2];
  if (pipe2(ready_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const std::string fd_text = std::to_string(ready_pipe[1]);
  const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
  pid_ = fork();
  if (pid_ == 0) {
    // Only the write end crosses exec, as the -displayfd descriptor.
    fcntl(ready_pipe[1], F_SETFD, 0);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    // Its own process group: a Ctrl+C meant for the test run reaches it only through us.
    setpgid(0, 0);
    execl(kXvfb, "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
          "-nolisten", "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready_pipe[1]);
  if (pid_ < 0) {
    close(ready_pipe[0]);
    throw std::runtime_error("fork failed");
  }
  const std::string number = read_display_number(ready_pipe[0]);
  close(ready_pipe[0]);
  if (number.empty()) {
    stop();
    throw std::runtime_error("Xvfb did not report a display");
  }
  name_ = ":" + number;
  remember_env("DISPLAY", had_display_, old_display_);
  remember_env("WAYLAND_DISPLAY", had_wayland_, old_wayland_);
  setenv("DISPLAY", name_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
}

XvfbDisplay::~XvfbDisplay() {
  restore_env("DISPLAY", had_display_, old_display_);
  restore_env("WAYLAND_DISPLAY", had_wayland_, old_wayland_);
  stop();
}

void XvfbDisplay::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Xvfb ends within moments of SIGTERM; one that hangs is killed after ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const pid_t done = waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace quor::test
