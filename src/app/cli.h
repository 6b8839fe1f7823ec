#pragma once
// The launcher's entry: chooses between the window and the console modes by the first argument.
#include <string>
#include <vector>

namespace quor::app {

// argv[0] is the program as started; returns the process exit code.
int run_launcher(const std::vector<std::string>& argv);

}  // namespace quor::app
