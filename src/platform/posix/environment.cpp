// The per-user data folder and facts about the process's surroundings.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {

namespace {

// Unset and empty both mean "not configured", as the XDG base directory rules say.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// An earlier launcher made the folder open to everyone (0755). The preferences, the stamp cache
// and the game's output are the player's alone: close a folder that is ours, never following a
// link and never touching the parents, which belong to the desktop.
void close_to_others(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
}

}  // namespace

namespace posix {

std::string data_folder_location() {
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) return std::string(xdg) + "/Quor";
  if (const char* home = non_empty_env("HOME")) return std::string(home) + "/.local/share/Quor";
  return "./Quor_Data";
}

}  // namespace posix

std::string data_dir() {
  const std::string folder = posix::data_folder_location();
  // Failure is not reported here: every later open in the folder fails on its own.
  posix::create_folder_with_parents(folder, 0700);
  close_to_others(folder);
  return folder;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace quor::platform
