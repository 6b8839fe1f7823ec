#pragma once
// Whether a folder holds the game, told by the files a run leaves there.
#include <string>

namespace quor::app {

// The game is there, whole or begun: engine.exe, the version marker, the record of installed
// files, or the staging folder of an install that was cut short (which the next run resumes).
bool holds_game(const std::string& folder);

// An installed game is there, one to move or uninstall: engine.exe, the version marker or the
// record of installed files.
bool holds_installed_game(const std::string& folder);

}  // namespace quor::app
