#include "support/forked_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace quor::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBodyThrew = 3;
// A thread that was just joined can still be listed for a moment while the kernel lets it go.
constexpr auto kThreadExitGrace = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(1);

// ThreadSanitizer keeps a background thread of its own in every process; it takes care of that
// thread across fork() itself.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

void wait_until_single_threaded() {
  const auto deadline = Clock::now() + kThreadExitGrace;
  while (thread_count() > 1 + kRuntimeThreads) {
    if (Clock::now() >= deadline) {
      throw std::logic_error("run_forked needs a single-threaded test process; it has " +
                             std::to_string(thread_count()) + " threads");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[noreturn]] void run_child(const std::function<int()>& body, pid_t parent) {
  // Should the test itself die, the child must not go on working in its folders.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  int code = kBodyThrew;
  try {
    code = body();
  } catch (const std::exception& error) {
    std::cerr << "forked child: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "forked child: unknown exception" << std::endl;
  }
  std::cout.flush();
  std::fflush(nullptr);
  _exit(code);
}

bool has_ended(pid_t child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

// Returns when `child` has ended or at `deadline`, whichever comes first; the child stays
// unreaped. A pidfd wakes us the moment it ends, so the kill moment is as exact as the timer;
// without one the child is looked at every millisecond.
void wait_for_exit(pid_t child, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  for (auto left = deadline - Clock::now(); left > Clock::duration::zero();
       left = deadline - Clock::now()) {
    if (pidfd < 0) {
      if (has_ended(child)) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(left, kPollInterval));
      continue;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000),
                           static_cast<long>(ns % 1000000000)};
    pollfd fd{pidfd, POLLIN, 0};
    if (ppoll(&fd, 1, &timeout, nullptr) > 0) break;
  }
  if (pidfd >= 0) close(pidfd);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int thread_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

namespace {

pid_t start_child(const std::function<int()>& body) {
  wait_until_single_threaded();
  // Output still buffered here would otherwise be written twice, once by each process.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork() failed");
  if (child == 0) run_child(body, parent);
  return child;
}

int end_child(pid_t child, std::chrono::milliseconds kill_after) {
  wait_for_exit(child, Clock::now() + kill_after);
  // Already gone when it ended on its own: the kill is then harmless and the status its own.
  kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid() failed");
  }
  return exit_code_of(status);
}

}  // namespace

int run_forked(const std::function<int()>& body, std::chrono::milliseconds kill_after) {
  return end_child(start_child(body), kill_after);
}

ForkedProcess::ForkedProcess(const std::function<int()>& body) : pid_(start_child(body)) {}

ForkedProcess::~ForkedProcess() {
  if (pid_ <= 0) return;
  try {
    end_child(pid_, std::chrono::milliseconds(0));
  } catch (const std::exception& error) {
    std::cerr << "ForkedProcess: " << error.what() << std::endl;
  }
}

int ForkedProcess::wait(std::chrono::milliseconds kill_after) {
  if (pid_ <= 0) throw std::logic_error("ForkedProcess::wait called twice");
  const int code = end_child(pid_, kill_after);
  pid_ = -1;
  return code;
}

}  // namespace quor::test
