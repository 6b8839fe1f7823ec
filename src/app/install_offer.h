#pragma once
// A first install asks first: while the game folder holds no game, a run only learns what an
// install would download (a check that writes nothing) and the page shows the folder, the size
// and the free space there with an Install button. Nothing is downloaded until the player says
// Install for that folder.
#include <atomic>
#include <string>

#include "app/launcher_config.h"
#include "common/json.h"
#include "quor/patch/sync.h"

namespace quor::app {

// Whether a run may download the game into the folder `config` names: a game is there already
// (game_presence.h), or the player said Install for that folder in this session.
bool install_allowed(const LauncherConfig& config);

// The sync thread, in place of a run that may not install: checks what an install of the
// release would take and posts the "installOffer" event, unless `cancel` was set meanwhile (the
// folder changed: the page hears of the new one instead).
void offer_first_install(const LauncherConfig& config, const std::atomic<bool>& cancel);

// The "installOffer" event: the folder, what the check found (download size, disk space the
// files take, the game version; or why it could not tell, with the "failure" account a failed
// run's last event carries) and the free space there.
Json make_install_offer_event(const std::string& folder, const patch::CheckReport& report,
                              bool free_known, std::uint64_t free_bytes);

// The page's "installGame" action: the player said Install for `folder` (the message's
// "folder"), which must still be the game folder; the run follows at once.
void approve_install(const Json& message);

// The folder was changed from one the player had said Install for while nothing was there yet:
// the install goes to the new one instead (UI thread).
void carry_install_approval(const std::string& old_folder, const std::string& new_folder);

}  // namespace quor::app
