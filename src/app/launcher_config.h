#pragma once
// The launcher's preferences, kept in launcher_config.json in the per-user data folder.
#include <string>

namespace quor::app {

std::string default_patch_base_url();   // "https://" + primary service host + "/patch"
std::string default_status_url();       // "https://" + primary service host + "/api/status"

struct LauncherConfig {
  std::string client_dir;  // game client folder (holds engine.exe); decided only by the load
  std::string patch_base_url = default_patch_base_url();
  std::string status_url = default_status_url();
  std::string installed_version;    // game version brought in by the last successful run
  std::string last_seen_changelog;  // changelog version the player acknowledged
  bool auto_patch = true;           // start a sync run as soon as the page is ready
  bool close_on_launch = false;     // close the launcher once the game has started
};

// The per-user data folder (created when missing) and the preferences file inside it.
std::string get_data_dir();
std::string get_config_path();

// Never fails: a missing or damaged file gives the defaults, with the launcher's own folder
// `exe_dir` as the client folder unless the file names another folder that holds the game.
LauncherConfig load_launcher_config(const std::string& exe_dir);

// Replaces the file atomically; a failed write is silent and leaves the old file. Throws the
// JSON library's error when a field is not valid UTF-8, before anything is written.
void save_launcher_config(const LauncherConfig& config);

// The two halves of the above that concern the file's text: what a file holding `text` loads as,
// and the text a save writes.
LauncherConfig launcher_config_from_text(const std::string& text, const std::string& exe_dir);
std::string launcher_config_text(const LauncherConfig& config);

}  // namespace quor::app
