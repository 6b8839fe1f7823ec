#pragma once
// A piece of this test process run in a forked copy of it, so a test can kill it (SIGKILL) at a
// moment of its choosing. The copy keeps everything the test set up in code -- the installed
// service settings, the test key, the environment -- which a launcher binary started as a
// process of its own could never be given.
#include <chrono>
#include <functional>

namespace quor::test {

// Threads of this process right now, from /proc/self/task.
int thread_count();

// Forks; the child runs `body` and leaves with its return value through _exit, so no destructor
// or exit handler of the test (a TempDir, a server fixture) runs in it. An exception escaping
// `body` is written to stderr and gives exit code 3. The parent waits until the child ends or
// `kill_after` has passed, then kills it with SIGKILL and reaps it. Returns the exit code, or
// 128 + the signal number when the child died of a signal (as run_process does).
//
// A forked child inherits every lock in the state another thread of the parent left it in, so
// the caller must be single-threaded: threads that were just joined get a moment to leave, then
// std::logic_error is thrown. std::runtime_error when fork() fails.
int run_forked(const std::function<int()>& body, std::chrono::milliseconds kill_after);

// The same, left running beside the test, which goes on and waits for it later: for two processes
// at work at once, each stopped where the test wants it by a hook of its own.
class ForkedProcess {
 public:
  explicit ForkedProcess(const std::function<int()>& body);
  // Kills it and reaps it when the test did not wait for it.
  ~ForkedProcess();
  ForkedProcess(const ForkedProcess&) = delete;
  ForkedProcess& operator=(const ForkedProcess&) = delete;
  // Waits until it ends or `kill_after` has passed, then kills it; its exit code as run_forked
  // gives it. Once only.
  int wait(std::chrono::milliseconds kill_after);

 private:
  int pid_ = -1;
};

}  // namespace quor::test
