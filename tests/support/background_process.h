#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quor::test {

// A program left running while a test looks at it from outside (the process list, a lock on its
// executable). Started detached, in a process group of its own; the whole group is killed and
// waited for on stop() or destruction, so helpers it started (a shell's sleep) go too.
class BackgroundProcess {
 public:
  // argv[0] is the program path. Throws std::runtime_error when it cannot be started.
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::string& working_dir = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Kills the group and waits until the program is gone; harmless when called again.
  void stop();

 private:
  std::uint32_t pid_ = 0;
  int group_ = 0;
};

}  // namespace quor::test
