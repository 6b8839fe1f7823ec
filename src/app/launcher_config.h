#pragma once
// The launcher's preferences, kept in launcher_config.json in the per-user data folder: loading
// and saving the record of config/launcher_config.h.
#include <string>

#include "config/launcher_config.h"

namespace quor::app {

using config::default_patch_base_url;
using config::default_status_url;
using config::LauncherConfig;

// The per-user data folder (created when missing) and the preferences file inside it.
std::string get_data_dir();
std::string get_config_path();

// Never fails: a missing or damaged file gives the defaults. The client folder is the launcher's
// own folder `exe_dir` when the game is there (and the folder is neither the system's nor closed
// to us); else the folder the file names (one that holds the game, or any absolute folder that is
// not the system's: the player's choice before the first install); else the platform's default
// game folder, created when missing ($HOME/Games/OSMARIND on Linux), unless even that is no place
// for a game: then none (an empty client_dir), and the player has to choose one.
LauncherConfig load_launcher_config(const std::string& exe_dir);

// Replaces the file atomically; a failed write is silent and leaves the old file. Throws the
// JSON library's error when a field is not valid UTF-8, before anything is written.
void save_launcher_config(const LauncherConfig& config);

// The two halves of the above that concern the file's text: what a file holding `text` loads as,
// and the text a save writes.
LauncherConfig launcher_config_from_text(const std::string& text, const std::string& exe_dir);
std::string launcher_config_text(const LauncherConfig& config);

}  // namespace quor::app
