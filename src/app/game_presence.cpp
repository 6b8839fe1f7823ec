#include "app/game_presence.h"

#include "platform/platform.h"

namespace quor::app {
namespace {

constexpr const char* kInstalledMarks[] = {"engine.exe", ".quor_version", ".quor_installed"};
constexpr const char* kBegunMark = ".quor_staging";

bool holds_any(const std::string& folder, bool begun_counts) {
  if (folder.empty()) return false;
  for (const char* mark : kInstalledMarks) {
    if (platform::path_exists(folder + "/" + mark)) return true;
  }
  return begun_counts && platform::path_exists(folder + "/" + kBegunMark);
}

}  // namespace

bool holds_game(const std::string& folder) { return holds_any(folder, true); }

bool holds_installed_game(const std::string& folder) { return holds_any(folder, false); }

}  // namespace quor::app
