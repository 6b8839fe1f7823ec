#include "support/forked_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
// Granularity of the kill moment: the child is polled this often.
constexpr auto kPollInterval = std::chrono::microseconds(200);

void wait_until_single_threaded() {
  const auto deadline = Clock::now() + kThreadExitGrace;
  while (thread_count() != 1) {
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

int run_forked(const std::function<int()>& body, std::chrono::milliseconds kill_after) {
  wait_until_single_threaded();
  // Output still buffered here would otherwise be written twice, once by each process.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork() failed");
  if (child == 0) run_child(body, parent);

  const auto deadline = Clock::now() + kill_after;
  int status = 0;
  for (;;) {
    const pid_t reaped = waitpid(child, &status, WNOHANG);
    if (reaped == child) break;
    if (reaped < 0 && errno != EINTR) {
      kill(child, SIGKILL);
      throw std::runtime_error("waitpid() failed");
    }
    if (Clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return exit_code_of(status);
}

}  // namespace quor::test
