// Placing or removing DXVK's d3d9.dll next to engine.exe. Any d3d9.dll in the client folder is
// the launcher's to replace or delete; failures are left to show in the game itself. The folder
// may be writable by other users, so no link in it is ever read or written through.
#include "game/dxvk.h"

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace quor::game {

namespace {

constexpr const char* kSource = "dxvk/d3d9.dll";  // inside the client folder
// DXVK's build of the library is a few megabytes; far more than that is not it.
constexpr std::uint64_t kMaxLibraryBytes = 256ull * 1024 * 1024;

void place_dxvk(const std::string& client_dir, const std::string& target) {
  platform::FileInfo source_info;
  if (!platform::file_info(client_dir + "/" + kSource, source_info) || source_info.is_directory) {
    return;
  }
  platform::FileInfo target_info;
  // A target of the same size is taken to be the same build, whatever its content or date. A link
  // in its place is not the launcher's copy, whatever it points at.
  if (!platform::is_symbolic_link(target) && platform::file_info(target, target_info) &&
      target_info.size == source_info.size) {
    return;
  }
  // Read without following a link at dxvk/ or at the library: a planted one must not copy a file
  // of the player's into the folder.
  std::string bytes;
  std::uint32_t mode = 0;
  if (!platform::read_file_inside(client_dir, kSource, bytes, kMaxLibraryBytes, &mode)) return;
  // A fresh file renamed over the old one (or over a link, never through it): a game still holding
  // the old library mapped keeps its copy intact.
  platform::write_file_atomically(target, bytes, mode);
}

// unlink removes a link itself, never what it points at.
void remove_dxvk(const std::string& target) {
  if (platform::is_symbolic_link(target) || platform::path_exists(target)) {
    platform::delete_file(target);
  }
}

}  // namespace

void apply_dxvk(const std::string& client_dir, bool enabled) {
  // No game folder: the names would be the root's.
  if (client_dir.empty()) return;
  const std::string target = client_dir + "/d3d9.dll";
  if (enabled) {
    place_dxvk(client_dir, target);
  } else {
    remove_dxvk(target);
  }
}

}  // namespace quor::game
