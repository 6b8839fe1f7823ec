// Placing or removing DXVK's d3d9.dll next to engine.exe. Any d3d9.dll in the client folder is
// the launcher's to replace or delete; failures are left to show in the game itself.
#include "game/dxvk.h"

#include <string>

#include "platform/platform.h"

namespace quor::game {

namespace {

void place_dxvk(const std::string& source, const std::string& target) {
  platform::FileInfo source_info;
  if (!platform::file_info(source, source_info) || source_info.is_directory) return;
  platform::FileInfo target_info;
  // A target of the same size is taken to be the same build, whatever its content or date.
  if (platform::file_info(target, target_info) && target_info.size == source_info.size) return;
  // Copied beside the target and renamed over it: a game still holding the old library mapped
  // keeps its copy intact.
  platform::install_file_copy(source, target);
}

void remove_dxvk(const std::string& target) {
  if (platform::path_exists(target)) platform::delete_file(target);
}

}  // namespace

void apply_dxvk(const std::string& client_dir, bool enabled) {
  const std::string target = client_dir + "/d3d9.dll";
  if (enabled) {
    place_dxvk(client_dir + "/dxvk/d3d9.dll", target);
  } else {
    remove_dxvk(target);
  }
}

}  // namespace quor::game
