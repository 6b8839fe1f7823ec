// The player's one launcher window on Linux: an flock on a lock file in the data folder, which
// the kernel drops with the process, and a Unix socket beside it on which the holder answers.
//
// The socket is only ever bound by the lock's holder, which first removes whatever a crashed
// launcher left under its name: holding the lock, nobody else can be listening there. A request
// is one line, "raise <token>\n", answered by "raised\n" or "closing\n". The data folder is the
// player's alone (0700), and a peer of another user is refused all the same.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"
#include "platform/window_claim.h"

namespace quor::platform {
namespace {

constexpr const char kLockName[] = "launcher_window.lock";
constexpr const char kSocketName[] = "launcher_window.socket";
// How long the holder waits for a peer's request: one that sends nothing is dropped. A later
// start waits longer for its answer, since the holder answers one peer after another.
constexpr int kRequestTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 10000;
// A request is "raise " and a token; desktops' tokens are far shorter.
constexpr std::size_t kMaxLine = 1024;
constexpr std::size_t kMaxToken = 512;

// The socket's address: its path in the data folder, or, where that path is longer than an
// address holds, the same entry reached through the open folder (/proc/self/fd/N/...).
bool socket_address(const std::string& folder, int folder_fd, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string path = folder + "/" + kSocketName;
  if (path.size() >= sizeof address.sun_path) {
    if (folder_fd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + kSocketName;
    if (path.size() >= sizeof address.sun_path) return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int open_folder_path(const std::string& folder) {
  return posix::open_retrying(folder, O_PATH | O_DIRECTORY);
}

// Waits until `fd` can be read (or written), at most `timeout_ms`; false on time-out or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & events) != 0;
}

// One line from the peer, without its line feed; false when none came whole in time.
bool read_line(int fd, int timeout_ms, std::string& line) {
  line.clear();
  char buffer[256];
  while (line.size() <= kMaxLine) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    line.append(buffer, static_cast<std::size_t>(got));
    const auto end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      return true;
    }
  }
  return false;
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    if (!wait_for(fd, POLLOUT, kRequestTimeoutMs)) return false;
    // No SIGPIPE from a peer that went away.
    const ssize_t put = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

// Tokens travel as printable ASCII only; anything else is no token of a desktop.
std::string checked_token(const std::string& token) {
  if (token.size() > kMaxToken) return {};
  for (const char c : token) {
    if (c <= ' ' || c > '~') return {};
  }
  return token;
}

// The desktop's token for this start: Wayland's xdg-activation, else X11's startup notification.
std::string activation_token_of_this_start() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return checked_token(value);
  }
  return {};
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace

struct WindowClaim::State {
  FileLock lock;
  std::string folder;
  int folder_fd = -1;
  int listener = -1;
  int wake[2] = {-1, -1};  // written to once to stop the answering thread
  std::thread answering;
  RaiseRequest raise;

  ~State() {
    stop_answering();
    posix::close_quietly(folder_fd);
  }

  void stop_answering() {
    if (answering.joinable()) {
      const char stop = 's';
      (void)!::write(wake[1], &stop, 1);
      answering.join();
    }
    if (listener >= 0) {
      // Still the holder: the name is ours to remove.
      ::unlinkat(folder_fd, kSocketName, 0);
      posix::close_quietly(listener);
      listener = -1;
    }
    for (int& end : wake) {
      posix::close_quietly(end);
      end = -1;
    }
  }

  void answer(int client) {
    std::string line;
    if (!peer_is_this_user(client) || !read_line(client, kRequestTimeoutMs, line)) return;
    static const std::string kRequest = "raise";
    if (line.compare(0, kRequest.size(), kRequest) != 0) return;
    std::string token;
    if (line.size() > kRequest.size()) {
      if (line[kRequest.size()] != ' ') return;
      token = checked_token(line.substr(kRequest.size() + 1));
    }
    send_all(client, raise(token) ? "raised\n" : "closing\n");
  }

  void answer_loop() {
    for (;;) {
      pollfd entries[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int ready = ::poll(entries, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || entries[1].revents != 0) return;
      if ((entries[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      posix::close_quietly(client);
    }
  }
};

WindowClaim::WindowClaim() = default;
WindowClaim::~WindowClaim() { release(); }

WindowClaim::Outcome WindowClaim::try_claim(const std::string& data_dir) {
  release();
  auto state = std::make_unique<State>();
  switch (state->lock.acquire(data_dir + "/" + kLockName, 0)) {
    case FileLock::Outcome::acquired:
      break;
    case FileLock::Outcome::busy:
      return Outcome::taken;
    case FileLock::Outcome::unavailable:
      return Outcome::unavailable;
  }
  state->folder = data_dir;
  state->folder_fd = open_folder_path(data_dir);
  state_ = std::move(state);
  return Outcome::claimed;
}

bool WindowClaim::answer_raise_requests(RaiseRequest raise) {
  if (!state_ || state_->listener >= 0 || state_->folder_fd < 0) return false;
  State& state = *state_;
  sockaddr_un address{};
  if (!socket_address(state.folder, state.folder_fd, address)) return false;
  // Whatever a launcher that crashed left under the name: nobody listens there while we hold the
  // lock.
  ::unlinkat(state.folder_fd, kSocketName, 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 || ::pipe2(state.wake, O_CLOEXEC) != 0) {
    posix::close_quietly(listener);
    return false;
  }
  state.listener = listener;
  state.raise = std::move(raise);
  try {
    state.answering = std::thread([&state] { state.answer_loop(); });
  } catch (const std::exception&) {
    state.stop_answering();
    return false;
  }
  return true;
}

void WindowClaim::stop_answering() {
  if (state_) state_->stop_answering();
}

void WindowClaim::release() {
  // The socket goes before the lock: a start that then claims finds no stale name to connect to.
  if (state_) state_->stop_answering();
  state_.reset();
}

RaiseAnswer ask_launcher_window_to_raise(const std::string& data_dir) {
  const int folder_fd = open_folder_path(data_dir);
  sockaddr_un address{};
  const bool addressed = socket_address(data_dir, folder_fd, address);
  const int fd = addressed ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  RaiseAnswer answer = RaiseAnswer::no_answer;
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      peer_is_this_user(fd)) {
    const std::string token = activation_token_of_this_start();
    std::string line;
    if (send_all(fd, token.empty() ? "raise\n" : "raise " + token + "\n") &&
        read_line(fd, kAnswerTimeoutMs, line)) {
      if (line == "raised") answer = RaiseAnswer::raised;
      if (line == "closing") answer = RaiseAnswer::closing;
    }
  }
  posix::close_quietly(fd);
  posix::close_quietly(folder_fd);
  return answer;
}

}  // namespace quor::platform
