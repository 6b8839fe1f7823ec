// Own identity, detached program starts (the one way of program_start.h), waiting for other
// processes, and the process list.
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
#include "platform/posix/program_start.h"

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
  // A detached program must not hold on to our standard streams either: a caller reading them
  // through a pipe would otherwise wait for it.
  const int null_fd = posix::open_retrying("/dev/null", O_WRONLY);
  if (null_fd < 0) return false;
  pid_t started = -1;
  const int failure =
      posix::spawn_orphan({argv, environment_entries(), working_dir, null_fd}, started);
  posix::close_quietly(null_fd);
  if (failure != 0) return false;
  if (pid != nullptr) *pid = static_cast<std::uint32_t>(started);
  return true;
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
