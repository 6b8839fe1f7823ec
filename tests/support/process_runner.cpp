#include "support/process_runner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

extern char** environ;

namespace quor::test {

namespace {

using Clock = std::chrono::steady_clock;

// After the program has exited, a process it left behind may still hold the pipes open; give
// the pipes this long to reach their end, then stop reading.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(300);

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // A child that finds a display would answer a failure with a dialog nobody clicks away; a test
  // that wants the dialog names its display in `additions`.
  values.erase("DISPLAY");
  values.erase("WAYLAND_DISPLAY");
  for (const auto& [name, value] : additions) values[name] = value;
  std::vector<std::string> merged;
  for (const auto& [name, value] : values) merged.push_back(name + "=" + value);
  return merged;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child: async-signal-safe calls only, up to exec.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, const char* working_dir,
                             int out_fd, int err_fd) {
  ::setpgid(0, 0);  // own group, so a time-out kills whatever it started too
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  ::signal(SIGPIPE, SIG_DFL);
  if (working_dir[0] != '\0' && ::chdir(working_dir) != 0) {
    static const char message[] = "run_process: chdir failed\n";
    ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::execve(argv[0], argv, envp);
  static const char message[] = "run_process: exec failed\n";
  ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  ::_exit(127);
}

// Moves whatever is readable now from `fd` into `sink`; false once the pipe has reached its end.
bool drain(int fd, std::string& sink) {
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    sink.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& working_dir, int timeout_ms) {
  ProcessOutput output;
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = merged_environment(env);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return output;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return output;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    exec_child(argv.data(), envp.data(), working_dir.c_str(), out_pipe[1], err_pipe[1]);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (child < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return output;
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  bool reaped = false;
  bool killed = false;
  int status = 0;
  Clock::time_point stop_reading_at = Clock::time_point::max();
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && Clock::now() < stop_reading_at) {
    if (!killed && Clock::now() >= deadline) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 2, 20) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        if (!drain(fds[i].fd, *sinks[i])) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    if (!reaped && ::waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
      stop_reading_at = Clock::now() + kDrainAfterExit;
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // The program may have closed its output and still run: keep the time limit while waiting.
  while (!reaped) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
    } else {
      if (!killed && Clock::now() >= deadline) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        killed = true;
      }
      ::poll(nullptr, 0, 10);
    }
  }
  output.exit_code = exit_code_of(status);
  return output;
}

}  // namespace quor::test
