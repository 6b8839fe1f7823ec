#pragma once
// The "state" event's body: a plain copy of the preferences and the game settings.
#include <nlohmann/json.hpp>

#include "config/launcher_config.h"
#include "game/game_settings.h"

namespace quor::game {

// {"game": {...}, "prefs": {...}}; the caller adds "type". Takes no lock.
nlohmann::json build_state_snapshot(const config::LauncherConfig& config,
                                    const GameSettings& settings);

}  // namespace quor::game
