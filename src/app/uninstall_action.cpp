#include "app/uninstall_action.h"

#include <mutex>

#include "app/app_state.h"
#include "app/game_move_action.h"
#include "app/game_presence.h"
#include "app/host_events.h"
#include "app/launcher_config.h"
#include "app/sync_runner.h"
#include "game/state_snapshot.h"

namespace quor::app {
namespace {

constexpr const char* kGameRunning = "Close the game before uninstalling it.";
constexpr const char* kRunGoing =
    "The game can be uninstalled once the launcher has finished checking and updating it.";

std::string game_folder() {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  return state.launcher_config.client_dir;
}

// Nothing is installed any more: the next run asks before it downloads anything.
void forget_installed_game(const std::string& folder) {
  AppState& state = app_state();
  Json snapshot;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    if (state.launcher_config.client_dir != folder) return;
    state.launcher_config.installed_version.clear();
    if (state.install_approved_folder == folder) state.install_approved_folder.clear();
    save_launcher_config(state.launcher_config);
    snapshot = game::build_state_snapshot(state.launcher_config, state.game_settings);
  }
  snapshot["type"] = "state";
  post_host_event(snapshot);
}

void run_uninstall(const std::string& folder, bool with_player_files) {
  post_host_event(make_game_uninstall_event("removing", folder, {}));
  const GameFilesChanging changing;
  const patch::GameUninstallResult result =
      patch::uninstall_game(folder, with_player_files, game_files_scope(folder));
  if (!result.ok) {
    post_host_event(make_game_uninstall_event("failed", folder, result));
    post_toast("The game could not be uninstalled: " + result.error);
    return;
  }
  forget_installed_game(folder);
  post_host_event(make_game_uninstall_event("removed", folder, result));
  std::string text = "The game was uninstalled from " + folder + ".";
  if (!result.left_behind.empty()) {
    text += " " + std::to_string(result.left_behind.size()) +
            (result.left_behind.size() == 1 ? " entry" : " entries") +
            " stayed (links, which the launcher never follows, or files it could not remove).";
  }
  post_toast(text);
}

bool refused_now() {
  AppState& state = app_state();
  if (state.game_running.load()) {
    post_toast(kGameRunning);
    return true;
  }
  if (state.sync_running.load()) {
    post_toast(kRunGoing);
    return true;
  }
  return false;
}

}  // namespace

Json make_uninstall_question_event(const std::string& folder,
                                   const patch::GameFilesSummary& summary) {
  return {{"type", "uninstallQuestion"},
          {"folder", folder},
          {"game_files", summary.game_files},
          {"game_bytes", summary.game_bytes},
          {"player_files", summary.player_files},
          {"player_bytes", summary.player_bytes},
          {"links", summary.links.size()},
          {"error", summary.ok ? std::string() : summary.error}};
}

Json make_game_uninstall_event(const std::string& phase, const std::string& folder,
                               const patch::GameUninstallResult& result) {
  return {{"type", "gameUninstall"},
          {"phase", phase},
          {"folder", folder},
          {"files_removed", result.files_removed},
          {"bytes_removed", result.bytes_removed},
          {"left_behind", result.left_behind.size()},
          {"error", result.error}};
}

void ask_uninstall() {
  const std::string folder = game_folder();
  if (!holds_installed_game(folder)) {
    post_toast("There is no game to uninstall in " + (folder.empty() ? "-" : folder) + ".");
    return;
  }
  if (refused_now()) return;
  const patch::GameFilesScope scope = game_files_scope(folder);
  if (!start_folder_job([folder, scope] {
        post_host_event(
            make_uninstall_question_event(folder, patch::summarize_game_files(folder, scope)));
      })) {
    post_toast(kRunGoing);
  }
}

void confirm_uninstall(const Json& message) {
  const std::string folder = message.value("folder", std::string());
  const bool with_player_files = message.value("with_player_files", false);
  if (folder.empty() || folder != game_folder() || refused_now()) return;
  if (!start_folder_job(
          [folder, with_player_files] { run_uninstall(folder, with_player_files); })) {
    post_toast(kRunGoing);
  }
}

}  // namespace quor::app
