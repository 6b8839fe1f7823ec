#include "app/game_launch.h"

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "app/host_events.h"
#include "app/launcher_config.h"
#include "game/game_launch.h"

namespace quor::app {

namespace {

// Kept in the data folder so that a player (or the early-exit check) can read what the game and
// Wine said last.
constexpr const char* kGameOutputLog = "/game_output.log";
constexpr const char* kAlreadyRunning = "The game is already running.";

// One short hold of the lock for all three values.
game::GameLaunchRequest launch_request(bool& close_after_start) {
  AppState& state = app_state();
  game::GameLaunchRequest request;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    request.client_dir = state.launcher_config.client_dir;
    request.dxvk_enabled = state.game_settings.dxvk_enabled != 0;
    close_after_start = state.launcher_config.close_on_launch;
  }
  request.output_log = get_data_dir() + kGameOutputLog;
  request.wine32_confirmed = state.wine32_confirmed;
  return request;
}

// The game thread: an early end brings the window back with its reason; then the game is watched
// to its end, so that PLAY knows whether it still runs. Shut-down stops the watch, not the game.
void watch(game::StartedGame game) {
  AppState& state = app_state();
  const game::FirstSeconds first = game::watch_first_seconds(game, state.shutting_down);
  if (!first.text.empty()) {
    if (platform::PageHost* host = state.page_host.load()) host->post_restore();
    post_toast(first.text);
  }
  if (first.running) game::wait_for_game_end(game, state.shutting_down);
  state.game_running = false;
}

}  // namespace

void launch_game() {
  AppState& state = app_state();
  // Clicked again while the game runs (or a series of clicks): no second copy, and the window
  // never waits for the watcher.
  if (state.game_running.load()) {
    post_toast(kAlreadyRunning);
    return;
  }
  bool close_after_start = false;
  game::GameLaunchResult launch = game::start_game(launch_request(close_after_start));
  if (launch.wine32_confirmed) state.wine32_confirmed = true;
  if (!launch.toast.empty()) {
    post_toast(launch.toast);
    return;
  }
  platform::PageHost* host = state.page_host.load();
  if (close_after_start) {
    game::release_game(launch.game);
    if (host != nullptr) host->post_close();
    return;
  }
  if (host != nullptr) host->minimize();
  // The last watcher has seen its game end: its thread is ending or gone.
  if (state.game_thread.joinable()) state.game_thread.join();
  state.game_running = true;
  try {
    state.game_thread = std::thread(watch, std::move(launch.game));
  } catch (const std::system_error&) {
    // Unwatched, the game still runs; PLAY must not be blocked for good.
    game::release_game(launch.game);
    state.game_running = false;
  }
}

}  // namespace quor::app
