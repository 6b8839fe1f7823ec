#pragma once
// Starts and joins the worker threads of one stage. If a thread cannot be started, the ones
// already running are stopped through `stop` and joined before the error propagates, so no
// joinable thread is ever destroyed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::patch {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { join(); }

  void start(int count, const std::function<void()>& body, std::atomic<bool>& stop) {
    try {
      for (int i = 0; i < count; ++i) threads_.emplace_back(body);
    } catch (...) {
      stop = true;
      join();
      throw;
    }
  }

  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// Lets a monitor loop that polls at a fixed pace return as soon as the workers are done, instead
// of finishing its sleep: the last worker to leave calls notify().
class Wakeup {
 public:
  void notify() {
    std::lock_guard<std::mutex> guard(lock_);
    condition_.notify_all();
  }
  // Sleeps up to `period`, or less once `done()` holds.
  template <typename Done>
  void sleep_unless(std::chrono::milliseconds period, Done done) {
    std::unique_lock<std::mutex> guard(lock_);
    condition_.wait_for(guard, period, done);
  }

 private:
  std::mutex lock_;
  std::condition_variable condition_;
};

}  // namespace quor::patch
