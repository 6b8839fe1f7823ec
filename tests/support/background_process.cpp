#include "support/background_process.h"

#include <csignal>
#include <unistd.h>

#include <stdexcept>

#include "platform/platform.h"

namespace quor::test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& working_dir) {
  if (!platform::spawn_detached(argv, working_dir, &pid_)) {
    throw std::runtime_error("cannot start " + (argv.empty() ? std::string() : argv[0]));
  }
  // spawn_detached gives the program a session of its own; its group holds only what it starts.
  group_ = static_cast<int>(::getpgid(static_cast<pid_t>(pid_)));
}

BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::stop() {
  if (pid_ == 0) return;
  if (group_ > 1 && group_ != ::getpgrp()) ::kill(-group_, SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  platform::wait_for_process_exit(pid_, 10000);
  pid_ = 0;
}

}  // namespace quor::test
