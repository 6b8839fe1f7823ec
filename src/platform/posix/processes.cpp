// Own identity, detached program starts, waiting for other processes, and the process list.
#include <cerrno>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {

namespace {

std::string read_link(const std::string& path) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// ---- spawn_detached ----------------------------------------------------------------------------

// What the two forked processes tell the caller through the status pipe. Each message is one
// write of fewer than PIPE_BUF bytes, so messages from both never interleave.
struct SpawnMessage {
  char kind;  // 'p': grandchild's pid, 'e': errno of a failed chdir/exec
  std::int32_t value;
};

[[noreturn]] void report_and_exit(int status_fd, char kind, int value) {
  const SpawnMessage message{kind, value};
  ssize_t ignored = ::write(status_fd, &message, sizeof message);
  (void)ignored;
  ::_exit(127);
}

// Runs in the grandchild: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_program(char* const* argv, const char* working_dir, int null_fd,
                               int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // A detached program must not hold on to our standard streams: a caller reading them through
  // a pipe would otherwise wait for it.
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  if (working_dir[0] != '\0' && ::chdir(working_dir) != 0) report_and_exit(status_fd, 'e', errno);
  ::execv(argv[0], argv);
  report_and_exit(status_fd, 'e', errno);
}

// Runs in the intermediate child: a new session, then the grandchild; its early exit makes the
// grandchild an orphan that init reaps.
[[noreturn]] void start_grandchild(char* const* argv, const char* working_dir, int null_fd,
                                   int status_fd) {
  ::setsid();
  const pid_t grandchild = ::fork();
  if (grandchild < 0) report_and_exit(status_fd, 'e', errno);
  if (grandchild == 0) exec_program(argv, working_dir, null_fd, status_fd);
  const SpawnMessage message{'p', static_cast<std::int32_t>(grandchild)};
  ssize_t ignored = ::write(status_fd, &message, sizeof message);
  (void)ignored;
  ::_exit(0);
}

// Reads the status pipe to its end (every writer has exited or exec'd): true when the program
// was started, with its pid.
bool collect_spawn_status(int read_fd, std::uint32_t* pid) {
  bool started = false;
  bool failed = false;
  SpawnMessage message{};
  for (;;) {
    const long long got = posix::read_full(read_fd, &message, sizeof message);
    if (got != static_cast<long long>(sizeof message)) break;
    if (message.kind == 'p') {
      started = true;
      if (pid != nullptr) *pid = static_cast<std::uint32_t>(message.value);
    } else {
      failed = true;
    }
  }
  return started && !failed;
}

bool is_zombie(std::uint32_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat, 1 << 16)) return false;
  // The command name in parentheses may hold any character; the state follows the last ')'.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool process_gone(std::uint32_t pid) {
  const auto id = static_cast<pid_t>(pid);
  int status = 0;
  if (::waitpid(id, &status, WNOHANG) == id) return true;  // our own child, now reaped
  if (::kill(id, 0) != 0 && errno == ESRCH) return true;
  return is_zombie(pid);
}

bool is_all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

std::vector<std::string> split_on_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    parts.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string executable_path() { return read_link("/proc/self/exe"); }

bool spawn_detached(const std::vector<std::string>& argv, const std::string& working_dir,
                    std::uint32_t* pid) {
  if (argv.empty() || argv[0].empty()) return false;
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return false;
  const int null_fd = posix::open_retrying("/dev/null", O_RDWR);
  if (null_fd < 0) {
    posix::close_quietly(status_pipe[0]);
    posix::close_quietly(status_pipe[1]);
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(status_pipe[0]);
    start_grandchild(args.data(), working_dir.c_str(), null_fd, status_pipe[1]);
  }
  posix::close_quietly(status_pipe[1]);
  posix::close_quietly(null_fd);
  bool started = false;
  if (child > 0) {
    started = collect_spawn_status(status_pipe[0], pid);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix::close_quietly(status_pipe[0]);
  return started;
}

bool wait_for_process_exit(std::uint32_t pid, int timeout_ms) {
  // 0 and values beyond pid_t would make kill() address process groups, not one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (process_gone(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = ::readdir(proc)) {
    if (!is_all_digits(entry->d_name)) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    std::string cmdline;
    if (!read_file(folder + "/cmdline", cmdline, 1 << 20)) continue;
    ProcessEntry process;
    process.pid = static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
    process.executable = read_link(folder + "/exe");
    process.command_line = split_on_nul(cmdline);
    process.working_dir = read_link(folder + "/cwd");
    processes.push_back(std::move(process));
  }
  ::closedir(proc);
  return processes;
}

}  // namespace quor::platform
