#include "app/sync_runner.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "app/desktop_attention.h"
#include "app/game_folder.h"
#include "app/host_events.h"
#include "app/launcher_config.h"
#include "platform/platform.h"

namespace quor::app {

namespace {

// What a run needs from the moment it was requested; owned by its thread.
struct SyncJob {
  LauncherConfig config;
  std::string launcher_path;
  bool force = false;
};

// A run stopped for a new game folder has nothing left to tell the page: its last events (the
// cancellation) would only flash up before the next run's.
void post_telemetry(const patch::TelemetryEvent& event, bool first_install) {
  if (app_state().sync_cancel.load()) return;
  post_host_event(make_telemetry_event(event, first_install));
}

void record_installed_version(const std::string& game_version) {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  state.launcher_config.installed_version = game_version;
  save_launcher_config(state.launcher_config);
}

// Returns false when the launcher is handing over to a new copy of itself, which ends the window.
bool run_sync(const SyncJob& job) {
  AppState& state = app_state();
  if (job.config.client_dir.empty()) {
    // An empty folder name would be the working folder to the engine.
    Json failure = make_sync_failure_event(kNoGameFolder);
    // No folder, no game: nothing to play offline either.
    failure["first_install"] = true;
    post_host_event(failure);
    return true;
  }
  // Shared with the callback, so that at most one changelog reaches the page per run.
  const auto changelog_delivered = std::make_shared<std::atomic<bool>>(false);
  const std::string last_seen = job.config.last_seen_changelog;
  const patch::ChangelogCallback on_changelog =
      [changelog_delivered, last_seen](const Json& document, const std::string& notice) {
        if (changelog_delivered->exchange(true)) return;
        const bool show_modal = changelog_shows_modal(document, last_seen);
        post_host_event(make_changelog_event(document, notice, show_modal));
      };
  // Told on every event, so that a page loaded during the run knows it too.
  const bool first_install = !platform::path_exists(job.config.client_dir + "/engine.exe");
  // The download's progress on the taskbar too, for a player who has the window minimised.
  TaskbarProgress taskbar;
  const patch::TelemetryCallback on_telemetry = [first_install,
                                                 &taskbar](const patch::TelemetryEvent& e) {
    post_telemetry(e, first_install);
    taskbar.show(e);
  };

  // The limit is taken when the run is requested, so a changed limit applies from the next run.
  patch::SyncOptions options;
  options.download_limit_kib = job.config.download_limit_kib;
  const patch::SyncResult result = patch::sync_client(
      job.config.client_dir, job.launcher_path, job.config.patch_base_url, job.force, true,
      on_telemetry, on_changelog, &state.sync_cancel, options);
  taskbar.clear();
  if (result.self_update_started) {
    // The swap process waits for this one to end before it replaces the executable.
    if (platform::PageHost* host = state.page_host.load()) host->post_close();
    return false;
  }
  if (result.ok && !result.game_version.empty()) record_installed_version(result.game_version);
  tell_desktop_run_finished(result, first_install, job.config.installed_version);
  // Told until the player dismisses it (the "ackLauncherNotice" action), then never again for
  // that version: the next newer launcher has a notice of its own.
  if (!result.launcher_notice_version.empty() &&
      result.launcher_notice_version != job.config.dismissed_launcher_notice) {
    post_host_event(make_launcher_notice_event(result.launcher_notice_version,
                                               result.launcher_notice));
  }
  return true;
}

// One run, whatever way it ends; false as run_sync says.
bool run_reporting_failures(const SyncJob& job) {
  try {
    return run_sync(job);
  } catch (const std::exception& error) {
    try {
      post_host_event(make_sync_failure_event(error.what()));
    } catch (...) {
      // Out of memory: the page cannot be told.
    }
  } catch (...) {
    try {
      post_host_event(make_sync_failure_event("Unexpected sync thread error."));
    } catch (...) {
    }
  }
  return true;
}

// At the end of a run: true when a run for a new game folder was asked for meanwhile (and
// `may_go_on`: the launcher is not handing over), `job` then being that run's, with the
// preferences as they are now; otherwise the runner is idle from here.
bool take_next_run(SyncJob& job, bool may_go_on) {
  AppState& state = app_state();
  {
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    const bool wanted = state.sync_rerun && may_go_on;
    state.sync_rerun = false;
    if (wanted) state.sync_cancel = false;
    // Read after the stop flag was cleared: a shut-down that begins later sets it again in time.
    if (!wanted || state.shutting_down.load()) {
      state.sync_running = false;
      return false;
    }
  }
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  job.config = state.launcher_config;
  job.force = false;
  return true;
}

void sync_thread_body(SyncJob job) {
  bool may_go_on = run_reporting_failures(job);
  while (take_next_run(job, may_go_on)) may_go_on = run_reporting_failures(job);
}

}  // namespace

Json make_telemetry_event(const patch::TelemetryEvent& event, bool first_install) {
  return {
      {"type", "telemetry"},
      {"first_install", first_install},
      {"phase", event.phase},
      {"mbps", static_cast<double>(event.mbps)},
      {"active_streams", static_cast<std::int32_t>(event.active_streams)},
      {"files_done", static_cast<std::uint64_t>(event.files_done)},
      {"files_total", static_cast<std::uint64_t>(event.files_total)},
      {"chunks_done", static_cast<std::uint64_t>(event.chunks_done)},
      {"chunks_total", static_cast<std::uint64_t>(event.chunks_total)},
      {"bytes_downloaded", static_cast<std::uint64_t>(event.bytes_downloaded)},
      {"bytes_download_total", static_cast<std::uint64_t>(event.bytes_download_total)},
      {"bytes_raw_total", static_cast<std::uint64_t>(event.bytes_raw_total)},
      {"bytes_saved_delta", static_cast<std::uint64_t>(event.bytes_saved_delta)},
      {"current_file", event.current_file},
      {"game_version", event.game_version},
      {"error", event.error},
  };
}

Json make_sync_failure_event(const std::string& error) {
  return {{"type", "telemetry"}, {"phase", "error"}, {"error", error}};
}

Json make_changelog_event(const Json& document, const std::string& notice, bool show_modal) {
  return {{"type", "changelog"},
          {"changelog", document},
          {"urgent_notice", notice},
          {"show_modal", show_modal}};
}

Json make_launcher_notice_event(const std::string& version, const std::string& text) {
  // The text names the launcher's path, which on Linux may hold bytes that are no UTF-8: the page
  // reads U+FFFD for them, where the event could not be sent at all.
  const auto as_utf8 = [](const std::string& bytes) {
    return Json::parse(Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace))
        .get<std::string>();
  };
  return {{"type", "launcherNotice"}, {"version", as_utf8(version)}, {"text", as_utf8(text)}};
}

bool changelog_shows_modal(const Json& document, const std::string& last_seen_changelog) {
  const std::string latest = document.value("latest", std::string());
  return !latest.empty() && latest != last_seen_changelog;
}

void start_sync_thread(bool force) {
  AppState& state = app_state();
  if (state.shutting_down.load()) return;
  if (state.sync_running.exchange(true)) return;
  // The last run has cleared sync_running as its final step; its thread is ending or gone.
  if (state.sync_thread.joinable()) state.sync_thread.join();
  SyncJob job;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    job.config = state.launcher_config;
  }
  job.launcher_path = state.module_path;
  job.force = force;
  state.sync_cancel = false;
  try {
    state.sync_thread = std::thread(sync_thread_body, std::move(job));
  } catch (const std::system_error&) {
    // No thread: let a later request try again.
    state.sync_running = false;
  }
}

void start_sync_for_new_folder() {
  AppState& state = app_state();
  {
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    if (state.sync_running.load()) {
      // The run going works on the old folder: it stops, and its thread runs the new one.
      state.sync_rerun = true;
      state.sync_cancel = true;
      return;
    }
  }
  // Only this thread starts runs, so none can have started since.
  start_sync_thread(false);
}

}  // namespace quor::app
