#pragma once
// The settings page's "Uninstall Game": the page asks the player first, naming the folder and
// what would go, then the launcher removes what it installed there (and the player's files too
// when the player ticked it).
#include <string>

#include "common/json.h"
#include "quor/patch/game_files.h"

namespace quor::app {

// The page's "askUninstall" action: what an uninstall of the game folder would remove, as an
// "uninstallQuestion" event, or a toast saying why there is nothing to ask.
void ask_uninstall();

// The page's "uninstallGame" action: its "folder" must still be the game folder; its
// "with_player_files" (a boolean, false when absent) removes the player's files as well.
void confirm_uninstall(const Json& message);

Json make_uninstall_question_event(const std::string& folder,
                                   const patch::GameFilesSummary& summary);
// A "gameUninstall" event of `phase` ("removing", "removed", "failed").
Json make_game_uninstall_event(const std::string& phase, const std::string& folder,
                               const patch::GameUninstallResult& result);

}  // namespace quor::app
