#include "app/game_move_action.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "app/app_state.h"
#include "app/game_presence.h"
#include "app/host_events.h"
#include "app/launcher_config.h"
#include "app/sync_runner.h"
#include "game/game_settings.h"
#include "game/state_snapshot.h"
#include "platform/platform.h"

namespace quor::app {
namespace {

constexpr const char* kGameRunning = "Close the game before moving it to another folder.";
constexpr const char* kRunGoing =
    "The game can be moved once the launcher has finished checking and updating it.";
// Progress reaches the page at most this often: a move of many small files would flood it.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

void post_state() {
  AppState& state = app_state();
  Json snapshot;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    snapshot = game::build_state_snapshot(state.launcher_config, state.game_settings);
  }
  snapshot["type"] = "state";
  post_host_event(snapshot);
}

// The new folder is the game folder from now on, with the game's version and the settings that
// moved with it. Runs on the sync thread, inside the move, before the old files go.
void take_folder(const std::string& folder, const std::string& installed_version) {
  game::GameSettings settings = game::read_game_settings(folder);
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  state.launcher_config.client_dir = folder;
  state.launcher_config.installed_version = installed_version;
  state.game_settings = std::move(settings);
  save_launcher_config(state.launcher_config);
}

// A folder made for the question goes again when it is still empty.
void forget_target() {
  AppState& state = app_state();
  if (state.move_target_made && !state.move_target.empty()) {
    platform::delete_file_or_empty_folder(state.move_target);
  }
  state.move_target.clear();
  state.move_target_made = false;
}

std::string move_failure_text(const std::string& error, const std::string& from) {
  if (error == "Cancelled") return "The move was stopped. The game stays in " + from + ".";
  return "The game could not be moved: " + error + " It stays in " + from + ", ready to play.";
}

std::string moved_text(const std::string& to, const patch::GameMoveResult& result,
                       const std::string& from) {
  std::string text = "The game was moved to " + to + ".";
  if (!result.left_behind.empty()) {
    text += " " + std::to_string(result.left_behind.size()) +
            (result.left_behind.size() == 1 ? " entry" : " entries") + " stayed in " + from +
            " (links, which the launcher never follows, or files it could not remove).";
  }
  if (!result.damaged.empty()) {
    text += " " + std::to_string(result.damaged.size()) +
            (result.damaged.size() == 1 ? " file was" : " files were") +
            " already damaged and moved as they were: VERIFY & REPAIR mends them.";
  }
  return text;
}

// The sync thread: the move itself, told to the page as it goes.
void run_move(const std::string& from, const std::string& to, const std::string& version,
              bool to_made) {
  AppState& state = app_state();
  patch::GameMoveRequest request;
  request.from = from;
  request.to = to;
  request.scope = game_files_scope(from);
  request.cancel = &state.sync_cancel;
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  request.on_progress = [from, to, last](const patch::GameMoveProgress& progress) {
    const auto now = std::chrono::steady_clock::now();
    if (now - *last < kProgressEvery && progress.files_done < progress.files_total) return;
    *last = now;
    post_host_event(make_game_move_event("moving", from, to, progress, ""));
  };
  request.commit = [to, version] {
    take_folder(to, version);
    return true;
  };
  post_host_event(make_game_move_event("moving", from, to, {}, ""));
  const GameFilesChanging changing;
  const patch::GameMoveResult result = patch::move_game(request);
  patch::GameMoveProgress done;
  done.files_done = done.files_total = result.files_moved;
  done.bytes_done = done.bytes_total = result.bytes_moved;
  if (result.ok) {
    post_state();
    post_host_event(make_game_move_event("moved", from, to, done, ""));
    post_toast(moved_text(to, result, from));
  } else {
    // An empty folder the launcher made for the move goes again.
    if (to_made) platform::delete_file_or_empty_folder(to);
    post_host_event(make_game_move_event("failed", from, to, done, result.error));
    post_toast(move_failure_text(result.error, from));
  }
}

// The sync thread: what the move would take, for the page's question.
void ask_about_move(const std::string& from, const std::string& to) {
  const patch::GameMovePreview preview = patch::preview_game_move(from, to, game_files_scope(from));
  if (app_state().sync_cancel.load()) return;
  post_host_event(make_move_question_event(from, to, preview));
}

// The sync thread: a folder that already holds the game is checked (and repaired where it
// differs) in place; only once that went well does it become the game folder.
void adopt_folder(const LauncherConfig& config, const std::string& target,
                  const std::string& launcher_path) {
  AppState& state = app_state();
  const patch::TelemetryCallback on_telemetry = [](const patch::TelemetryEvent& event) {
    if (!app_state().sync_cancel.load()) post_host_event(make_telemetry_event(event, false));
  };
  patch::SyncOptions options;
  options.download_limit_kib = config.download_limit_kib;
  const patch::SyncResult result =
      patch::sync_client(target, launcher_path, config.patch_base_url, false, false, on_telemetry,
                         {}, &state.sync_cancel, options);
  if (result.ok) {
    take_folder(target, result.game_version);
    post_state();
    post_toast("The game in " + target + " is the one PLAY starts now. The copy in " +
               config.client_dir + " stays where it is.");
  } else {
    post_toast("The game in " + target + " could not be taken: " + result.error +
               " PLAY still starts the game in " + config.client_dir + ".");
  }
}

}  // namespace

GameFilesChanging::GameFilesChanging() { app_state().game_files_changing = true; }
GameFilesChanging::~GameFilesChanging() { app_state().game_files_changing = false; }

patch::GameFilesScope game_files_scope(const std::string& folder) {
  patch::GameFilesScope scope;
  const std::string& launcher = app_state().module_path;
  scope.settings_file_only = !launcher.empty() && platform::is_inside_folder(launcher, folder);
  return scope;
}

Json make_move_question_event(const std::string& from, const std::string& to,
                              const patch::GameMovePreview& preview) {
  const patch::GameFilesSummary& files = preview.files;
  return {{"type", "moveQuestion"},
          {"from", from},
          {"to", to},
          {"game_bytes", files.game_bytes},
          {"player_files", files.player_files},
          {"player_bytes", files.player_bytes},
          {"links", files.links.size()},
          {"same_disk", preview.same_file_system},
          {"space_needed", preview.space_needed},
          {"free_known", preview.free_space_known},
          {"free_bytes", preview.free_space},
          {"fits", preview.fits},
          {"error", files.ok ? std::string() : files.error}};
}

Json make_game_move_event(const std::string& phase, const std::string& from, const std::string& to,
                          const patch::GameMoveProgress& progress, const std::string& error) {
  return {{"type", "gameMove"},
          {"phase", phase},
          {"from", from},
          {"to", to},
          {"files_done", progress.files_done},
          {"files_total", progress.files_total},
          {"bytes_done", progress.bytes_done},
          {"bytes_total", progress.bytes_total},
          {"error", error}};
}

bool offer_game_move(const std::string& current, const std::string& target, bool target_made) {
  AppState& state = app_state();
  if (!holds_installed_game(current)) return false;
  const auto refuse = [&](const std::string& text) {
    if (target_made) platform::delete_file_or_empty_folder(target);
    post_toast(text);
    return true;
  };
  if (platform::canonical_path(target) == platform::canonical_path(current)) {
    return refuse("The game is already in " + current + ".");
  }
  if (platform::is_inside_folder(target, current)) {
    return refuse(target + " is inside the game's folder " + current +
                  ": choose a folder elsewhere.");
  }
  if (state.game_running.load()) return refuse(kGameRunning);
  if (state.sync_running.load()) return refuse(kRunGoing);
  // The same folder chosen again keeps the one made for the question standing.
  if (state.move_target == target) {
    target_made = target_made || state.move_target_made;
    state.move_target.clear();
    state.move_target_made = false;
  }
  forget_target();
  if (holds_game(target)) {
    // Checked, and repaired where it differs, before it is taken: not moved into, not
    // downloaded again.
    const LauncherConfig config = launcher_config_snapshot();
    const std::string launcher_path = state.module_path;
    if (!start_folder_job(
            [config, target, launcher_path] { adopt_folder(config, target, launcher_path); })) {
      return refuse(kRunGoing);
    }
    post_toast("Checking the game in " + target + "...");
    return true;
  }
  if (!start_folder_job([current, target] { ask_about_move(current, target); })) {
    return refuse(kRunGoing);
  }
  state.move_target = target;
  state.move_target_made = target_made;
  return true;
}

void confirm_game_move(const Json& message) {
  AppState& state = app_state();
  const std::string from = message.value("from", std::string());
  const std::string to = message.value("to", std::string());
  const LauncherConfig config = launcher_config_snapshot();
  // An answer to a question about other folders than now (the page lagging behind) is no answer.
  if (to.empty() || to != state.move_target || from != config.client_dir) return;
  if (state.game_running.load()) {
    post_toast(kGameRunning);
    return;
  }
  const std::string version = config.installed_version;
  const bool made = state.move_target_made;
  if (!start_folder_job([from, to, version, made] { run_move(from, to, version, made); })) {
    post_toast(kRunGoing);
    return;
  }
  state.move_target.clear();
  state.move_target_made = false;
}

void cancel_game_move() { forget_target(); }

}  // namespace quor::app
