#pragma once
// Starts and joins the worker threads of one stage. If a thread cannot be started, the ones
// already running are stopped through `stop` and joined before the error propagates, so no
// joinable thread is ever destroyed.
#include <atomic>
#include <functional>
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

}  // namespace quor::patch
