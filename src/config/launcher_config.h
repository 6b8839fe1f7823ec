#pragma once
// The launcher's preferences as a plain record, with their defaults. The window glue (src/app)
// loads and saves it as launcher_config.json; the state snapshot (src/game) shows it to the page.
// It lives below both so that neither floor reaches into the other for it. No I/O here.
#include <string>

namespace quor::config {

std::string default_patch_base_url();  // "https://" + primary service host + "/patch"
std::string default_status_url();      // "https://" + primary service host + "/api/status"

struct LauncherConfig {
  std::string client_dir;  // game client folder (holds engine.exe); decided only by the load
  std::string patch_base_url = default_patch_base_url();
  std::string status_url = default_status_url();
  std::string installed_version;    // game version brought in by the last successful run
  std::string last_seen_changelog;  // changelog version the player acknowledged
  bool auto_patch = true;           // start a sync run as soon as the page is ready
  bool close_on_launch = false;     // close the launcher once the game has started
};

}  // namespace quor::config
