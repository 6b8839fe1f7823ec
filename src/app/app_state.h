#pragma once
// The process-wide state of the window mode: what the UI thread, the sync runner, the status
// poller and the game watcher share. Console modes use none of it.
//
// Locks: config_mutex guards launcher_config and game_settings, and is held only for short copies
// and updates and while launcher_config.json is saved; event_queue_mutex guards event_queue. The
// two are never held together.
#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // The running sync's own stop flag: set with shutting_down, and when the game folder changes
  // under a run so that the run for the new folder can follow it.
  std::atomic<bool> sync_cancel{false};
  // Hands the runner over between the UI thread and the sync thread: a run for a new game folder
  // asked for while one is going (sync_rerun) is either seen by that run's thread before it ends
  // or finds sync_running cleared, never neither.
  std::mutex sync_handoff_mutex;
  bool sync_rerun = false;

  // Pause, resume and retries of the sync runner, all guarded by sync_handoff_mutex.
  // The player paused: the run going stops (sync_cancel), keeping what it received, and the
  // runner tells the page once it has; cleared when it has, or by a resume that came first.
  bool sync_pause_requested = false;
  // After a network failure a try again is armed for sync_retry_at. The retry timer (a thread of
  // the window mode) or the realm seen online again makes it due and wakes the UI thread, which
  // starts it; any run started meanwhile takes its place.
  bool sync_retry_armed = false;
  bool sync_retry_due = false;
  std::chrono::steady_clock::time_point sync_retry_at{};
  int sync_failures_in_row = 0;  // network failures, for the growing wait
  bool realm_online = false;     // as the status poller last saw it
  std::condition_variable sync_retry_changed;  // wakes the retry timer

  // The game PLAY started is running: set by the UI thread when it starts one, cleared by its
  // watcher on game_thread once it has ended. One game at a time.
  std::atomic<bool> game_running{false};
  // Wine was seen to run a 32-bit program: later starts of a 32-bit game skip the question. UI
  // thread only.
  bool wine32_confirmed = false;

  // Owned by the UI thread; joined at shut-down in this order.
  std::thread sync_thread;
  std::thread status_thread;
  std::thread game_thread;
  std::thread retry_timer_thread;  // the window mode's; joined last

  // The folder chooser is open (UI thread only): a second request meanwhile is dropped.
  bool folder_chooser_open = false;

  // ---- The installed game: first install, move, uninstall --------------------------------------
  // The folder the player said Install for (config_mutex): a run may download the game there
  // although nothing is there yet (install_offer.h).
  std::string install_approved_folder;
  // A move, an uninstall or one of their checks runs on sync_thread in place of a run, with
  // sync_running set as for a run (sync_runner.h, start_folder_job). Set and cleared around it.
  std::atomic<bool> folder_job_running{false};
  // A move or an uninstall is changing the game's files (set on the sync thread around it): PLAY
  // and a save into setting.ini wait for its end.
  std::atomic<bool> game_files_changing{false};
  // UI thread only: the folder the page's move question is about ("" when none is asked), and
  // whether the launcher made it for the question (it goes again when the player says no).
  std::string move_target;
  bool move_target_made = false;

  // Shows a folder to the player (the desktop's file manager); tests put a recorder here.
  std::function<bool(const std::string& folder)> open_folder = platform::open_folder_in_desktop;

  std::mutex event_queue_mutex;
  std::vector<std::string> event_queue;  // compact JSON texts of host events, oldest first
};

AppState& app_state();

// A copy of the preferences, taken under their lock. Any thread.
LauncherConfig launcher_config_snapshot();

// The window is going away: every background thread stops, a running sync among them. Any thread.
void begin_shutdown();

// Joins the sync, status and game threads and the retry timer, in that order, each only if
// joinable. UI thread.
void join_background_threads();

// Back to the state of a fresh process: joins any thread still held (setting shutting_down first
// so that it stops), then restores every field. For tests, between cases.
void reset_app_state();

}  // namespace quor::app
