#include "app/game_launch.h"

#include <mutex>
#include <string>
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
  return request;
}

void watch(game::StartedGame game) {
  const std::string text = game::watch_game(game, app_state().shutting_down);
  if (text.empty()) return;
  if (platform::PageHost* host = app_state().page_host.load()) host->post_restore();
  post_toast(text);
}

}  // namespace

void launch_game() {
  bool close_after_start = false;
  game::GameLaunchResult launch = game::start_game(launch_request(close_after_start));
  if (!launch.toast.empty()) {
    post_toast(launch.toast);
    return;
  }
  AppState& state = app_state();
  platform::PageHost* host = state.page_host.load();
  if (close_after_start) {
    game::release_game(launch.game);
    if (host != nullptr) host->post_close();
    return;
  }
  if (host != nullptr) host->minimize();
  // One watcher at a time; the previous one ends within five seconds of its own launch.
  if (state.game_thread.joinable()) state.game_thread.join();
  state.game_thread = std::thread(watch, std::move(launch.game));
}

}  // namespace quor::app
