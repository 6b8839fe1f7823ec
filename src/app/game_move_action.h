#pragma once
// Another folder for an installed game: the game moves there (after the page's question) rather
// than being downloaded again; a folder that already holds the game is checked and taken as it
// is. The old install stays the one PLAY starts until the new folder has the whole game.
#include <string>

#include "common/json.h"
#include "quor/patch/game_files.h"

namespace quor::app {

// UI thread, from the folder chooser: `target` is where the game would go for the folder the
// player chose (`target_made`: the launcher made it just now). True when the choice was taken
// here: the page asked whether to move the game, a folder holding the game is being checked, or
// a toast says why not now. False when the game folder holds no installed game: the choice then
// only changes the folder.
bool offer_game_move(const std::string& current, const std::string& target, bool target_made);

// The page's "moveGame" action: the player said Move. Its "from" and "to" must be the folders
// the question was about.
void confirm_game_move(const Json& message);

// The page's "cancelMove" action: the player said no; a folder made for the question goes again.
void cancel_game_move();

// Marks the game's files as being changed (AppState::game_files_changing) while it lives.
struct GameFilesChanging {
  GameFilesChanging();
  ~GameFilesChanging();
  GameFilesChanging(const GameFilesChanging&) = delete;
  GameFilesChanging& operator=(const GameFilesChanging&) = delete;
};

// Which of the player's files go with the game in `folder`: only setting.ini where the launcher
// program itself lives in the folder (its other files cannot be told apart there).
patch::GameFilesScope game_files_scope(const std::string& folder);

// The "moveQuestion" event: what moving the game from `from` to `to` takes.
Json make_move_question_event(const std::string& from, const std::string& to,
                              const patch::GameMovePreview& preview);

// A "gameMove" event of `phase` ("moving", "moved", "failed") with the move's figures.
Json make_game_move_event(const std::string& phase, const std::string& from, const std::string& to,
                          const patch::GameMoveProgress& progress, const std::string& error);

}  // namespace quor::app
