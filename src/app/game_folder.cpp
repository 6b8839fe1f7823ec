#include "app/game_folder.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/app_state.h"
#include "app/game_move_action.h"
#include "app/game_presence.h"
#include "app/host_events.h"
#include "app/install_offer.h"
#include "app/launcher_config.h"
#include "app/sync_runner.h"
#include "common/text.h"
#include "game/game_settings.h"
#include "game/state_snapshot.h"
#include "platform/platform.h"

namespace quor::app {

namespace {

constexpr const char* kChooserTitle = "Choose the Game Folder";
constexpr const char* kGameFolderName = "OSMARIND";

bool is_empty_folder(const std::string& folder) {
  std::error_code error;
  return std::filesystem::is_empty(folder, error) && !error;
}

// The preferences file holds UTF-8 text only; the JSON library that writes it is the judge.
bool is_utf8_text(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

std::string cannot_go_into(const std::string& folder, const char* reason) {
  return "The game cannot go into " + folder + ": " + reason;
}

// The new folder in the preferences and in memory, with the client's own settings; the version
// recorded for the old folder says nothing of the new one until a run has brought it there.
Json move_to(const std::string& folder) {
  game::GameSettings settings = game::read_game_settings(folder);
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  state.launcher_config.client_dir = folder;
  state.launcher_config.installed_version.clear();
  state.game_settings = std::move(settings);
  save_launcher_config(state.launcher_config);
  return game::build_state_snapshot(state.launcher_config, state.game_settings);
}

std::string current_folder() {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  return state.launcher_config.client_dir;
}

// The chooser runs a main loop of its own: page messages and the window's close may arrive
// before it returns. One chooser at a time, and nothing changes once the window is going.
bool ask_for_folder(std::string& chosen) {
  AppState& state = app_state();
  platform::PageHost* host = state.page_host.load();
  if (host == nullptr || state.folder_chooser_open) return false;
  state.folder_chooser_open = true;
  const bool picked = host->choose_folder(kChooserTitle, current_folder(), chosen);
  state.folder_chooser_open = false;
  return picked && !state.shutting_down.load();
}

}  // namespace

std::string game_folder_problem(const std::string& folder) {
  if (!is_utf8_text(folder)) {
    // Named in the toast as far as it can be, the bytes it cannot show replaced.
    const std::string quoted = Json(folder).dump(-1, ' ', false, Json::error_handler_t::replace);
    return cannot_go_into(quoted.substr(1, quoted.size() - 2), "its name is not UTF-8 text.");
  }
  if (!std::filesystem::path(folder).is_absolute()) {
    return cannot_go_into(folder, "it is not a full path.");
  }
  if (platform::is_system_folder(folder)) {
    return cannot_go_into(folder, "it is one of the system's folders.");
  }
  if (!platform::can_write_folder(folder)) {
    return cannot_go_into(folder, "it is not a folder you can write to.");
  }
  return {};
}

std::string game_folder_for(const std::string& chosen) {
  if (holds_game(chosen) || is_empty_folder(chosen)) return chosen;
  return chosen + "/" + kGameFolderName;
}

void choose_game_folder() {
  std::string chosen;
  if (!ask_for_folder(chosen)) return;
  // Kept without a trailing separator, as every folder in the preferences; the root stays itself.
  if (chosen.size() > 1) chosen = strip_trailing_slashes(chosen);
  if (chosen.empty()) chosen = "/";
  std::string problem = game_folder_problem(chosen);
  std::string folder = chosen;
  bool made = false;
  if (problem.empty()) {
    folder = game_folder_for(chosen);
    // The subfolder is made now, so that one that cannot take the game (a file, a link planted
    // to lead elsewhere) is refused before anything changes.
    if (folder != chosen) {
      made = platform::create_directory(folder);
      problem = game_folder_problem(folder);
    }
  }
  if (!problem.empty()) {
    post_toast(problem);
    return;
  }
  // An installed game moves there, or is found there, rather than being downloaded again.
  const std::string current = current_folder();
  if (offer_game_move(current, folder, made)) return;
  // An install under way goes on in the new folder; otherwise the page asks again there.
  AppState& state = app_state();
  if (state.sync_running.load() && !state.folder_job_running.load()) {
    carry_install_approval(current, folder);
  }
  Json snapshot = move_to(folder);
  snapshot["type"] = "state";
  post_host_event(snapshot);
  post_toast("Game folder: " + folder);
  start_sync_for_new_folder();
}

}  // namespace quor::app
