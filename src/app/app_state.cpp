#include "app/app_state.h"

namespace quor::app {

AppState& app_state() {
  // Built on first use, so the default preferences see the service settings in force.
  static AppState state;
  return state;
}

LauncherConfig launcher_config_snapshot() {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  return state.launcher_config;
}

void begin_shutdown() {
  AppState& state = app_state();
  // In this order: a sync thread that sees its stop flag cleared for a new run then still finds
  // shutting_down set (sync_runner.cpp).
  state.shutting_down = true;
  state.sync_cancel = true;
  // The retry timer looks at the flag at least every 100 ms anyway.
  state.sync_retry_changed.notify_all();
}

void join_background_threads() {
  AppState& state = app_state();
  for (std::thread* thread : {&state.sync_thread, &state.status_thread, &state.game_thread,
                              &state.retry_timer_thread}) {
    if (thread->joinable()) thread->join();
  }
}

void reset_app_state() {
  AppState& state = app_state();
  begin_shutdown();
  join_background_threads();
  state.page_host = nullptr;
  state.module_path.clear();
  state.module_dir.clear();
  state.open_folder = platform::open_folder_in_desktop;
  state.folder_chooser_open = false;
  state.folder_job_running = false;
  state.game_files_changing = false;
  state.move_target.clear();
  state.move_target_made = false;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config = LauncherConfig{};
    state.game_settings = game::GameSettings{};
    state.install_approved_folder.clear();
  }
  {
    const std::lock_guard<std::mutex> lock(state.event_queue_mutex);
    state.event_queue.clear();
  }
  {
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    state.sync_rerun = false;
    state.sync_pause_requested = false;
    state.sync_retry_armed = false;
    state.sync_retry_due = false;
    state.sync_failures_in_row = 0;
    state.realm_online = false;
  }
  state.sync_running = false;
  state.game_running = false;
  state.sync_cancel = false;
  state.shutting_down = false;
}

}  // namespace quor::app
