// The per-user data folder and facts about the process's surroundings.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace quor::platform {

namespace {

// Unset and empty both mean "not configured", as the XDG base directory rules say.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

std::string data_dir() {
  std::string folder;
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) {
    folder = std::string(xdg) + "/Quor";
  } else if (const char* home = non_empty_env("HOME")) {
    folder = std::string(home) + "/.local/share/Quor";
  } else {
    folder = "./Quor_Data";
  }
  // Only the last level: a missing parent means a broken environment, and every later open in
  // the folder then fails on its own.
  ::mkdir(folder.c_str(), 0755);
  return folder;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace quor::platform
