// Where a game may go on Linux: the player's default games folder, the system's own folders that
// are never chosen for it, and whether a folder can take it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {

namespace {

// The root's own folders: programs, libraries, configuration, the kernel's views and the system's
// variable data. Anything below them belongs to the system and its package manager.
constexpr std::array<std::string_view, 16> kSystemFolders = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
    "/opt", "/proc", "/run", "/sbin", "/srv", "/sys", "/usr", "/var",
};
// Below those, the places that are the users' own: scratch space and removable disks.
constexpr std::array<std::string_view, 2> kUserFoldersWithin = {"/var/tmp", "/run/media"};

bool is_at_or_below(std::string_view path, std::string_view folder) {
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// The path with every link resolved, also when its last levels do not exist yet: the deepest
// existing folder is resolved and the rest is added as written, so a link on the way to a folder
// still to be created cannot hide where it leads.
std::string resolved_path(const std::string& path) {
  std::string existing = canonical_path(path);
  std::string rest;
  while (existing != "/") {
    if (char* resolved = ::realpath(existing.c_str(), nullptr)) {
      std::string result(resolved);
      std::free(resolved);
      const std::string joined = (result == "/" ? std::string() : result) + rest;
      return joined.empty() ? "/" : joined;
    }
    const std::size_t slash = existing.rfind('/');
    rest = existing.substr(slash) + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  return rest.empty() ? "/" : rest;
}

// A relative HOME would put the game wherever the launcher was started from.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  // A program started without HOME (a service manager, `env -i`) still has an account.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string default_game_folder(const std::string&, const std::string& game_name) {
  const std::string home = home_folder();
  if (home.empty()) return {};
  const std::string folder = home + "/Games/" + game_name;
  // Looked at before anything is made: a home among the system's folders, or a link planted on
  // the way that leads there, would have even root make the folder inside them.
  if (is_system_folder(folder)) return {};
  // Left to the sync to report when it cannot be made: it names the folder to the player.
  posix::create_folder_with_parents(folder, 0755);
  return folder;
}

bool is_system_folder(const std::string& path) {
  const std::string resolved = resolved_path(path);
  if (resolved == "/") return true;
  for (const std::string_view user_folder : kUserFoldersWithin) {
    if (is_at_or_below(resolved, user_folder)) return false;
  }
  for (const std::string_view system_folder : kSystemFolders) {
    if (is_at_or_below(resolved, system_folder)) return true;
  }
  return false;
}

bool can_write_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace quor::platform
