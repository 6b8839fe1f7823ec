#pragma once
// The player's choice of game folder: the settings page's "Change..." button.
#include <string>

namespace quor::app {

// What a run, Apply Settings and --bench-verify say when there is no game folder at all (no home
// folder, or a link planted in its place that leads into the system's folders).
inline constexpr const char kNoGameFolder[] =
    "No folder for the game: choose one under Settings, Game Folder.";

// UI thread. Opens the desktop's folder chooser at the current game folder. A chosen folder the
// game may go into becomes the game folder (saved as client_dir), the page receives the new state,
// and a sync run brings the game there: an empty folder gets a first install, one that holds the
// client is verified and repaired in place. A cancel changes nothing; a folder the game may not go
// into is named in a toast and changes nothing either.
void choose_game_folder();

// Why the game cannot go into the chosen `folder`; empty when it can.
std::string game_folder_problem(const std::string& folder);

// Where the game goes for a chosen folder: the folder itself when it is empty or already holds
// the client (a copy, another disk, an install cut short), else its subfolder "OSMARIND", so that
// the game's files never mix with the player's own.
std::string game_folder_for(const std::string& chosen);

}  // namespace quor::app
