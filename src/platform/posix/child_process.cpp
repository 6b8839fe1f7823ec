// Programs started as our children (the game): started the one way every program is
// (program_start.h), watched through a pidfd, reaped when they end, even once nobody watches them
// any more.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"
#include "platform/posix/program_start.h"

extern char** environ;  // environment_entries()

namespace quor::platform {

namespace {

// The descriptor the child's output goes to: the log file, or /dev/null when there is none or it
// cannot be made (a full disk must not keep the game from starting). What a game and Wine print
// (paths, account names) is the player's alone.
int open_output(const std::string& output_path) {
  if (!output_path.empty()) {
    const int fd = posix::create_fresh_file(output_path, 0600);
    if (fd >= 0) return fd;
  }
  return posix::open_retrying("/dev/null", O_WRONLY);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

int shell_style_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

void forget(ChildProcess& child) {
  posix::close_quietly(child.watch_handle);
  child = ChildProcess{};
}

// Without a pidfd: polls in short steps until the child ends or the time is up.
bool wait_by_polling(pid_t pid, int timeout_ms, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// `relative` against the current folder, links left as they are: the program's own name may
// matter to it (a wrapper script looks at how it was called). Empty when the folder is unknown.
std::string absolute_from_here(const std::string& relative) {
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return {};
  std::string absolute(here);
  std::free(here);
  std::string rest = relative;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  return (absolute == "/" ? "" : absolute) + "/" + rest;
}

}  // namespace

int start_child(const ChildStart& start, ChildProcess& child) {
  child = ChildProcess{};
  if (start.argv.empty() || start.argv[0].empty()) return ENOENT;
  const int output_fd = open_output(start.output_path);
  if (output_fd < 0) return errno;
  pid_t pid = -1;
  const int failure = posix::spawn_program(
      {start.argv, start.environment, start.working_dir, output_fd}, pid);
  posix::close_quietly(output_fd);
  if (failure != 0) return failure;
  child.pid = pid;
  child.watch_handle = open_pidfd(pid);
  return 0;
}

ChildWait wait_child(ChildProcess& child, int timeout_ms, int& exit_status) {
  if (child.pid <= 0) return ChildWait::failed;
  const auto pid = static_cast<pid_t>(child.pid);
  int status = 0;
  if (child.watch_handle >= 0) {
    pollfd ready{static_cast<int>(child.watch_handle), POLLIN, 0};
    const int polled = ::poll(&ready, 1, timeout_ms);
    if (polled < 0 && errno != EINTR) return ChildWait::failed;
    if (polled <= 0) return ChildWait::running;
    if (::waitpid(pid, &status, WNOHANG) != pid) return ChildWait::failed;
  } else if (!wait_by_polling(pid, timeout_ms, status)) {
    return ::kill(pid, 0) == 0 ? ChildWait::running : ChildWait::failed;
  }
  exit_status = shell_style_status(status);
  forget(child);
  return ChildWait::ended;
}

void release_child(ChildProcess& child) {
  if (child.pid > 0) {
    // A child nobody waits for would stay a zombie until the launcher exits; this thread reaps
    // it whenever it ends, and dies with the launcher otherwise.
    const auto pid = static_cast<pid_t>(child.pid);
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  forget(child);
}

std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  const auto runnable = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (!runnable(name)) return {};
    return name[0] == '/' ? name : absolute_from_here(name);
  }
  const char* path_variable = std::getenv("PATH");
  const std::string folders = path_variable != nullptr ? path_variable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry means the current folder, which a launcher must never search.
    if (!folder.empty() && folder[0] == '/') {
      const std::string candidate = folder + "/" + name;
      if (runnable(candidate)) return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace quor::platform

namespace quor::platform {

bool starts_windows_programs() { return false; }

}  // namespace quor::platform
