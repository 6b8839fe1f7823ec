#pragma once
#include <string>
#include <utility>
#include <vector>

namespace quor::test {

struct ProcessOutput {
  int exit_code = -1;  // 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Runs a program to completion with the given arguments (argv[0] is `program`), extra
// environment variables (added to this process's environment) and optional working folder.
// Standard input is /dev/null; output is captured. Kills it after `timeout_ms`. DISPLAY and
// WAYLAND_DISPLAY are removed unless `env` sets them, so no child opens a dialog by accident.
ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          const std::string& working_dir = "", int timeout_ms = 120000);

}  // namespace quor::test
