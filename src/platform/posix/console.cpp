// Arguments and console of a Linux program: both are there from the start.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quor::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void attach_console() {}

}  // namespace quor::platform
