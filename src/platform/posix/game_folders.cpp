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
#include "platform/posix/system_folders.h"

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

// A home that would open the system itself to the game: the root, or one of the system's folders.
bool opens_the_system(std::string_view home) {
  if (home.empty() || home.front() != '/' || home == "/") return true;
  for (const std::string_view system_folder : kSystemFolders) {
    if (home == system_folder) return true;
  }
  return false;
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

// The home folder the account database gives the effective user; empty when it names none.
std::string account_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// HOME when it is absolute: a relative one would put the game wherever the launcher was started
// from. A program started without HOME (a service manager, `env -i`) still has an account.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  return account_home();
}

// The player's homes wherever they resolve (on Fedora Silverblue, Kinoite and Bazzite /home leads
// to /var/home, among the system's folders): HOME and the account's home, each only when it is a
// folder the effective user owns. A root process pointed at a system user's home
// (HOME=/var/lib/postgresql) is not that user, and its files are not the game's to take over.
std::vector<std::string> player_homes() {
  std::vector<std::string> homes;
  const char* env_home = std::getenv("HOME");
  for (const std::string& home :
       {std::string(env_home != nullptr && env_home[0] == '/' ? env_home : ""), account_home()}) {
    if (home.empty()) continue;
    char* resolved = ::realpath(home.c_str(), nullptr);
    if (resolved == nullptr) continue;
    const std::string path(resolved);
    std::free(resolved);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (homes.empty() || homes.front() != path) homes.push_back(path);
  }
  return homes;
}

}  // namespace

namespace posix {

bool is_system_path(std::string_view resolved, const std::vector<std::string>& player_homes) {
  if (resolved == "/") return true;
  // The player's own folders are never the system's, wherever the distribution keeps them; a link
  // planted inside a home that leads out of it is judged by where it leads, as `resolved` is.
  for (const std::string& home : player_homes) {
    if (!opens_the_system(home) && is_at_or_below(resolved, home)) return false;
  }
  for (const std::string_view user_folder : kUserFoldersWithin) {
    if (is_at_or_below(resolved, user_folder)) return false;
  }
  for (const std::string_view system_folder : kSystemFolders) {
    if (is_at_or_below(resolved, system_folder)) return true;
  }
  return false;
}

}  // namespace posix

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
  return posix::is_system_path(resolved_path(path), player_homes());
}

bool can_write_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace quor::platform
