#include "app/app_state.h"

namespace quor::app {

AppState& app_state() {
  // Built on first use, so the default preferences see the service settings in force.
  static AppState state;
  return state;
}

void join_background_threads() {
  AppState& state = app_state();
  for (std::thread* thread : {&state.sync_thread, &state.status_thread, &state.game_thread}) {
    if (thread->joinable()) thread->join();
  }
}

void reset_app_state() {
  AppState& state = app_state();
  state.shutting_down = true;
  join_background_threads();
  state.page_host = nullptr;
  state.module_path.clear();
  state.module_dir.clear();
  state.open_folder = platform::open_folder_in_desktop;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config = LauncherConfig{};
    state.game_settings = game::GameSettings{};
  }
  {
    const std::lock_guard<std::mutex> lock(state.event_queue_mutex);
    state.event_queue.clear();
  }
  state.sync_running = false;
  state.shutting_down = false;
}

}  // namespace quor::app
