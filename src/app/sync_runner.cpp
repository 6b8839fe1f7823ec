#include "app/sync_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "app/desktop_attention.h"
#include "app/game_folder.h"
#include "app/host_events.h"
#include "app/install_offer.h"
#include "app/launcher_config.h"
#include "app/sync_failure.h"
#include "patch/release/release_channel.h"
#include "platform/platform.h"

namespace quor::app {

namespace {

// What a run needs from the moment it was requested; owned by its thread.
struct SyncJob {
  LauncherConfig config;
  std::string launcher_path;
  bool force = false;
};

// The last event of a failed run carries what the player is told of it, and for a failure the
// runner tries again after by itself, in how many seconds it will ("retry_in_sec", 0 otherwise).
Json with_failure_account(Json event) {
  const FailureAccount account = account_of_failure(event.value("error", std::string()));
  Json failure = failure_json(account);
  int retry_in_sec = 0;
  if (account.retried) {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    retry_in_sec = retry_delay_seconds(state.sync_failures_in_row + 1);
  }
  failure["retry_in_sec"] = retry_in_sec;
  event["failure"] = std::move(failure);
  return event;
}

// A run paused by the player ends as the page already knows: its last progress and the
// cancellation's empty error would only flash up before "syncPaused". What it still does to its
// end (a run past its downloads applies them) is told as usual.
bool pause_hides(const patch::TelemetryEvent& event) {
  return event.phase != "applying" && event.phase != "ready";
}

// A run stopped for a new game folder has nothing left to tell the page: its last events (the
// cancellation) would only flash up before the next run's.
void post_telemetry(const patch::TelemetryEvent& event, bool first_install) {
  AppState& state = app_state();
  if (state.sync_cancel.load()) {
    bool paused = false;
    {
      const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
      paused = state.sync_pause_requested && !state.sync_rerun;
    }
    if (!paused || pause_hides(event)) return;
  }
  Json telemetry = make_telemetry_event(event, first_install);
  if (event.phase == "error") telemetry = with_failure_account(std::move(telemetry));
  post_host_event(telemetry);
}

void record_installed_version(const std::string& game_version) {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  state.launcher_config.installed_version = game_version;
  save_launcher_config(state.launcher_config);
}

// How one run ended, for what the runner does next.
struct RunOutcome {
  bool may_go_on = true;  // false: the launcher is handing over to a new copy of itself
  bool ok = false;
  std::string error;      // the engine's text, or the exception's
};

RunOutcome run_sync(const SyncJob& job) {
  AppState& state = app_state();
  RunOutcome outcome;
  if (job.config.client_dir.empty()) {
    // An empty folder name would be the working folder to the engine.
    Json failure = make_sync_failure_event(kNoGameFolder);
    // No folder, no game: nothing to play offline either.
    failure["first_install"] = true;
    post_host_event(with_failure_account(std::move(failure)));
    outcome.error = kNoGameFolder;
    return outcome;
  }
  // Nothing is downloaded into a folder without a game before the player has seen what it takes.
  if (!install_allowed(job.config)) {
    offer_first_install(job.config, state.sync_cancel);
    // Nothing failed: the question is the run's whole answer.
    outcome.ok = true;
    return outcome;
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
  options.channel = job.config.channel;
  const patch::SyncResult result = patch::sync_client(
      job.config.client_dir, job.launcher_path, job.config.patch_base_url, job.force, true,
      on_telemetry, on_changelog, &state.sync_cancel, options);
  taskbar.clear();
  if (result.self_update_started) {
    // The swap process waits for this one to end before it replaces the executable.
    if (platform::PageHost* host = state.page_host.load()) host->post_close();
    outcome.may_go_on = false;
    return outcome;
  }
  outcome.ok = result.ok;
  outcome.error = result.error;
  if (result.ok && !result.game_version.empty()) record_installed_version(result.game_version);
  tell_desktop_run_finished(result, first_install, job.config.installed_version);
  // The settings page offers the channels the accepted release lists.
  if (result.release.is_object()) post_host_event(make_channels_event(result.release));
  // Told until the player dismisses it (the "ackLauncherNotice" action), then never again for
  // that version: the next newer launcher has a notice of its own.
  if (!result.launcher_notice_version.empty() &&
      result.launcher_notice_version != job.config.dismissed_launcher_notice) {
    post_host_event(make_launcher_notice_event(result.launcher_notice_version,
                                               result.launcher_notice));
  }
  return outcome;
}

// One run, whatever way it ends.
RunOutcome run_reporting_failures(const SyncJob& job) {
  RunOutcome failed;
  try {
    return run_sync(job);
  } catch (const std::exception& error) {
    failed.error = error.what();
  } catch (...) {
    failed.error = "Unexpected sync thread error.";
  }
  try {
    post_host_event(with_failure_account(make_sync_failure_event(failed.error)));
  } catch (...) {
    // Out of memory: the page cannot be told.
  }
  return failed;
}

// ---- What follows a run: the next one, a pause, a try again later, or nothing ----------------

using Clock = std::chrono::steady_clock;
// How often the retry timer looks at the stop flag, whatever wakes it.
constexpr auto kTimerSlice = std::chrono::milliseconds(100);

// Under sync_handoff_mutex. The runner is idle from here.
void become_idle(AppState& state) {
  state.sync_pause_requested = false;
  state.sync_cancel = state.shutting_down.load();
  state.sync_running = false;
}

// Under sync_handoff_mutex: the UI thread starts the try at its next wake-up, which the caller
// posts once it has released the lock (a host may hold a wake-up back).
void make_retry_due(AppState& state) {
  state.sync_retry_armed = false;
  state.sync_retry_due = true;
}

void wake_ui_thread(AppState& state) {
  if (platform::PageHost* host = state.page_host.load()) host->post_wakeup();
}

enum class Next { run, stop };

// At the end of a run, on the sync thread: whether another run follows on this thread, and then
// `job` is its own, with the preferences as they are now. "syncPaused" is posted with the lock
// released, the runner still counted as running, so that a resume meanwhile asks for a rerun.
Next next_step(SyncJob& job, const RunOutcome& outcome) {
  AppState& state = app_state();
  const bool retried = !outcome.ok && account_of_failure(outcome.error).retried;
  bool told_paused = false;
  std::unique_lock<std::mutex> lock(state.sync_handoff_mutex);
  if (!retried) state.sync_failures_in_row = 0;
  const auto tell = [&lock](const Json& news) {
    lock.unlock();
    post_host_event(news);
    lock.lock();
  };
  for (;;) {
    if (!outcome.may_go_on || state.shutting_down.load()) break;
    if (state.sync_rerun) {
      // A new game folder, or a resume that came while a paused run was ending.
      state.sync_rerun = false;
      state.sync_pause_requested = false;
      state.sync_cancel = false;
      // Read after the stop flag was cleared: a shut-down that begins later sets it again in time.
      if (state.shutting_down.load()) break;
      lock.unlock();
      const std::lock_guard<std::mutex> config_lock(state.config_mutex);
      job.config = state.launcher_config;
      job.force = false;
      return Next::run;
    }
    if (state.sync_pause_requested && !outcome.ok) {
      if (told_paused) break;
      tell({{"type", "syncPaused"}});
      told_paused = true;
      continue;
    }
    if (retried) {
      // The run's last event told the page this wait (with_failure_account).
      const int attempt = ++state.sync_failures_in_row;
      state.sync_retry_at = Clock::now() + std::chrono::seconds(retry_delay_seconds(attempt));
      state.sync_retry_armed = true;
      state.sync_retry_changed.notify_all();
    }
    break;
  }
  become_idle(state);
  return Next::stop;
}

void sync_thread_body(SyncJob job) {
  while (next_step(job, run_reporting_failures(job)) == Next::run) {
  }
}

// A move, an uninstall or their check in place of a run; a run for a new game folder asked for
// meanwhile follows it, as it follows a run.
void folder_job_body(std::function<void()> work, SyncJob job) {
  try {
    work();
  } catch (const std::exception& error) {
    try {
      post_toast(error.what());
    } catch (...) {
    }
  } catch (...) {
  }
  app_state().folder_job_running = false;
  RunOutcome done;
  done.ok = true;
  if (next_step(job, done) != Next::run) return;
  while (next_step(job, run_reporting_failures(job)) == Next::run) {
  }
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
      {"bytes_resumed", static_cast<std::uint64_t>(event.bytes_resumed)},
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

Json make_channels_event(const Json& release) {
  Json names = Json::array();
  const auto listed = release.is_object() ? release.find("channels") : release.end();
  if (listed != release.end() && listed->is_array()) {
    for (const Json& entry : *listed) {
      if (!entry.is_string()) continue;
      const std::string name = entry.get<std::string>();
      if (!patch::is_channel_name(name) || name == patch::kLiveChannel) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return {{"type", "channels"}, {"channels", names}};
}

bool changelog_shows_modal(const Json& document, const std::string& last_seen_changelog) {
  const std::string latest = document.value("latest", std::string());
  return !latest.empty() && latest != last_seen_changelog;
}

void start_sync_thread(bool force) {
  AppState& state = app_state();
  if (state.shutting_down.load()) return;
  if (state.sync_running.exchange(true)) return;
  {
    // This run takes the place of a try again that was waiting.
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    state.sync_retry_armed = false;
    state.sync_retry_due = false;
  }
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

bool start_folder_job(std::function<void()> work) {
  AppState& state = app_state();
  if (state.shutting_down.load()) return false;
  if (state.sync_running.exchange(true)) return false;
  if (state.sync_thread.joinable()) state.sync_thread.join();
  SyncJob job;
  job.launcher_path = state.module_path;
  state.sync_cancel = false;
  state.folder_job_running = true;
  try {
    state.sync_thread = std::thread(folder_job_body, std::move(work), std::move(job));
  } catch (const std::system_error&) {
    state.folder_job_running = false;
    state.sync_running = false;
    return false;
  }
  return true;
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

// ---- Pause, resume and tries again ---------------------------------------------------------------

void pause_sync() {
  AppState& state = app_state();
  bool disarmed = false;
  {
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    if (state.sync_running.load()) {
      state.sync_pause_requested = true;
      state.sync_cancel = true;
      return;
    }
    // Between tries: the next one is called off until the player resumes.
    disarmed = state.sync_retry_armed || state.sync_retry_due;
    state.sync_retry_armed = false;
    state.sync_retry_due = false;
  }
  if (disarmed) post_host_event({{"type", "syncPaused"}});
}

void resume_sync() {
  AppState& state = app_state();
  {
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    if (state.sync_running.load()) {
      if (state.sync_pause_requested) {
        // The paused run is still ending: its thread goes on with a new one.
        state.sync_pause_requested = false;
        state.sync_rerun = true;
      }
      return;
    }
  }
  // Only this thread starts runs, so none can have started since.
  start_sync_thread(false);
}

void retry_sync_now() { resume_sync(); }

void start_due_retry() {
  AppState& state = app_state();
  {
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    if (!state.sync_retry_due) return;
    state.sync_retry_due = false;
  }
  start_sync_thread(false);
}

void run_retry_timer() {
  AppState& state = app_state();
  std::unique_lock<std::mutex> lock(state.sync_handoff_mutex);
  while (!state.shutting_down.load()) {
    if (state.sync_retry_armed && Clock::now() >= state.sync_retry_at) {
      make_retry_due(state);
      lock.unlock();
      wake_ui_thread(state);
      lock.lock();
      continue;
    }
    const auto until = state.sync_retry_armed ? std::min(state.sync_retry_at, Clock::now() + kTimerSlice)
                                              : Clock::now() + kTimerSlice;
    state.sync_retry_changed.wait_until(lock, until);
  }
}

bool realm_status_is_online(const Json& status_event) {
  if (!status_event.is_object()) return false;
  const auto ok = status_event.find("ok");
  if (ok == status_event.end()) return false;
  if (ok->is_boolean()) return ok->get<bool>();
  if (ok->is_number()) return ok->get<double>() != 0;
  if (ok->is_string()) return !ok->get<std::string>().empty();
  return ok->is_object() || ok->is_array();
}

void note_realm_status(bool online) {
  AppState& state = app_state();
  {
    const std::lock_guard<std::mutex> lock(state.sync_handoff_mutex);
    const bool back = online && !state.realm_online;
    state.realm_online = online;
    if (!back || !state.sync_retry_armed) return;
    make_retry_due(state);
  }
  wake_ui_thread(state);
}

}  // namespace quor::app
