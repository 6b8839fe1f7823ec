#pragma once
// The process-wide state of the window mode: what the UI thread, the sync runner, the status
// poller and the game watcher share. Console modes use none of it.
//
// Locks: config_mutex guards launcher_config and game_settings, and is held only for short copies
// and updates and while launcher_config.json is saved; event_queue_mutex guards event_queue. The
// two are never held together.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/launcher_config.h"
#include "game/game_settings.h"
#include "platform/page_host.h"

namespace quor::app {

struct AppState {
  // The window and its view; null before the window is opened and after shut-down. Set and
  // cleared on the UI thread while no background thread runs; read from any thread.
  std::atomic<platform::PageHost*> page_host{nullptr};

  std::string module_path;  // full path of the running executable
  std::string module_dir;   // its folder

  std::mutex config_mutex;
  LauncherConfig launcher_config;
  game::GameSettings game_settings;

  std::atomic<bool> sync_running{false};   // one sync run at a time
  std::atomic<bool> shutting_down{false};  // once true, never false again: the one stop flag

  // Owned by the UI thread; joined at shut-down in this order.
  std::thread sync_thread;
  std::thread status_thread;
  std::thread game_thread;

  // Shows a folder to the player (the desktop's file manager); tests put a recorder here.
  std::function<bool(const std::string& folder)> open_folder = platform::open_folder_in_desktop;

  std::mutex event_queue_mutex;
  std::vector<std::string> event_queue;  // compact JSON texts of host events, oldest first
};

AppState& app_state();

// Joins the sync, status and game threads, in that order, each only if joinable. UI thread.
void join_background_threads();

// Back to the state of a fresh process: joins any thread still held (setting shutting_down first
// so that it stops), then restores every field. For tests, between cases.
void reset_app_state();

}  // namespace quor::app
