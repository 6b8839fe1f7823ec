#include "app/page_dispatcher.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "app/app_state.h"
#include "app/game_folder.h"
#include "app/game_move_action.h"
#include "app/game_presence.h"
#include "app/game_launch.h"
#include "app/host_events.h"
#include "app/install_offer.h"
#include "app/sync_runner.h"
#include "app/uninstall_action.h"
#include "common/json.h"
#include "game/dxvk.h"
#include "game/game_settings.h"
#include "game/state_snapshot.h"
#include "patch/release/release_channel.h"
#include "platform/page_host.h"

namespace quor::app {

namespace {

platform::PageHost* host() { return app_state().page_host.load(); }

std::string client_dir_copy() {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  return state.launcher_config.client_dir;
}

// Shows a folder of the game's, when there is a game folder at all.
void open_game_folder(const std::string& below) {
  const std::string folder = client_dir_copy();
  if (!folder.empty()) app_state().open_folder(folder + below);
}

void on_ready() {
  AppState& state = app_state();
  Json snapshot;
  bool auto_patch = false;
  std::string folder;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    snapshot = game::build_state_snapshot(state.launcher_config, state.game_settings);
    auto_patch = state.launcher_config.auto_patch;
    folder = state.launcher_config.client_dir;
  }
  snapshot["type"] = "state";
  post_host_event(snapshot);
  // Without a game the run only asks the player whether to install it (install_offer.h).
  if (auto_patch || !holds_game(folder)) start_sync_thread(false);
}

void on_ack_changelog(const Json& message) {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  state.launcher_config.last_seen_changelog = message.value("version", std::string());
  save_launcher_config(state.launcher_config);
}

// The player has read that this launcher cannot update itself to that version.
void on_ack_launcher_notice(const Json& message) {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  state.launcher_config.dismissed_launcher_notice = message.value("version", std::string());
  save_launcher_config(state.launcher_config);
}

// Each member of `data` replaces the field of the same name when present; a member of the wrong
// JSON type throws. Integers take numbers (a fraction is cut off) and booleans (true is 1).
template <typename T>
void read_member(const Json& data, const char* key, T& field) {
  field = data.value(key, field);
}

// A number beyond the 32-bit range saturates: the library's own conversion of such a floating
// value is undefined, and any script on the page can send one.
void read_member(const Json& data, const char* key, std::int32_t& field) {
  field = read_i32(data, key, field);
}

// A rate is a whole number of 0 or more; anything else ends the action.
void read_member(const Json& data, const char* key, std::uint64_t& field) {
  field = read_count(data, key, field);
}

void read_game_members(const Json& data, game::GameSettings& s) {
  read_member(data, "preset", s.preset);
  read_member(data, "width", s.width);
  read_member(data, "height", s.height);
  read_member(data, "windowed", s.windowed);
  read_member(data, "borderless", s.borderless);
  read_member(data, "bgm", s.bgm);
  read_member(data, "sound_fx", s.sound_fx);
  // The five graphics switches follow the preset; members of their names are not read.
  game::apply_preset(s, s.preset);
  read_member(data, "alt_bar", s.alt_bar);
  read_member(data, "dps_hud", s.dps_hud);
  read_member(data, "tracker_hud", s.tracker_hud);
  read_member(data, "countdown_skill", s.countdown_skill);
  read_member(data, "countdown_item", s.countdown_item);
  read_member(data, "clean_login", s.clean_login);
  read_member(data, "filter_stat_spam", s.filter_stat_spam);
  read_member(data, "filter_mana_spam", s.filter_mana_spam);
  read_member(data, "hold_to_run", s.hold_to_run);
  read_member(data, "fps_graph", s.fps_graph);
  read_member(data, "dxvk_enabled", s.dxvk_enabled);
  read_member(data, "fps_cap", s.fps_cap);
  read_member(data, "minimize_throttle", s.minimize_throttle);
  read_member(data, "server_clock", s.server_clock);
  read_member(data, "schedule_btn_show", s.schedule_btn_show);
  read_member(data, "chat_font_size", s.chat_font_size);
  read_member(data, "chat_font_bold", s.chat_font_bold);
  read_member(data, "hp_num_show", s.hp_num_show);
  read_member(data, "auto_normal_attack", s.auto_normal_attack);
  read_member(data, "show_helmet", s.show_helmet);
}

// The client folder, the installed version and the acknowledged changelog are never changed here:
// the folder has its own action, which also brings the game there.
void read_preference_members(const Json& data, LauncherConfig& config) {
  read_member(data, "patch_base_url", config.patch_base_url);
  read_member(data, "status_url", config.status_url);
  read_member(data, "auto_patch", config.auto_patch);
  read_member(data, "close_on_launch", config.close_on_launch);
  read_member(data, "download_limit_kib", config.download_limit_kib);
  // A text that is no channel's name (a page of another version, a hand-made message) is live.
  std::string channel = config.channel;
  read_member(data, "channel", channel);
  config.channel = patch::channel_or_live(channel);
}

void on_save_settings(const Json& message) {
  if (!message.contains("data")) return;
  const Json& data = message.at("data");
  AppState& state = app_state();
  std::string client_dir;
  game::GameSettings settings;
  bool channel_changed = false;
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    const std::string channel_before = state.launcher_config.channel;
    read_game_members(data, state.game_settings);
    read_preference_members(data, state.launcher_config);
    channel_changed = state.launcher_config.channel != channel_before;
    client_dir = state.launcher_config.client_dir;
    save_launcher_config(state.launcher_config);
    settings = state.game_settings;
  }
  // Another channel serves another release: the game is checked against it at once (a run on the
  // old channel stops first), as the player would otherwise learn only at the next start.
  if (channel_changed) start_sync_for_new_folder();
  // Without a game folder the names below would be the root's ("/setting.ini").
  if (client_dir.empty()) {
    post_toast(kNoGameFolder);
    return;
  }
  const bool written = game::write_game_settings(client_dir, settings);
  game::apply_dxvk(client_dir, settings.dxvk_enabled != 0);
  // The player is told the truth about setting.ini: a failed write names the file it could not
  // replace.
  post_toast(written ? std::string("Settings saved to setting.ini.")
                     : "Settings could not be saved to " + client_dir + "/setting.ini.");
}

// While a move or an uninstall changes the game's files, nothing starts the game or writes into
// its folder.
bool game_files_busy(const std::string& action) {
  if (!app_state().game_files_changing.load()) return false;
  if (action != "play" && action != "saveSettings") return false;
  post_toast("The game is being moved or uninstalled: wait until that has finished.");
  return true;
}

void perform(const std::string& action, const Json& message) {
  if (game_files_busy(action)) return;
  if (action == "ready") {
    on_ready();
  } else if (action == "drag") {
    if (platform::PageHost* h = host()) h->begin_move_drag();
  } else if (action == "minimize") {
    if (platform::PageHost* h = host()) h->minimize();
  } else if (action == "close") {
    if (platform::PageHost* h = host()) h->post_close();
  } else if (action == "sync") {
    start_sync_thread(message.value("force", false));
  } else if (action == "play") {
    launch_game();
  } else if (action == "openFolder") {
    open_game_folder("");
  } else if (action == "openCrashLog") {
    // A missing folder simply opens nothing.
    open_game_folder("/logs");
  } else if (action == "killGame") {
    post_toast("Use Task Manager or close OSMARIND game window cleanly.");
  } else if (action == "ackChangelog") {
    on_ack_changelog(message);
  } else if (action == "ackLauncherNotice") {
    on_ack_launcher_notice(message);
  } else if (action == "saveSettings") {
    on_save_settings(message);
  } else if (action == "chooseClientFolder") {
    choose_game_folder();
  } else if (action == "installGame") {
    approve_install(message);
  } else if (action == "moveGame") {
    confirm_game_move(message);
  } else if (action == "cancelMove") {
    cancel_game_move();
  } else if (action == "askUninstall") {
    ask_uninstall();
  } else if (action == "uninstallGame") {
    confirm_uninstall(message);
  } else if (action == "pauseSync") {
    pause_sync();
  } else if (action == "resumeSync") {
    resume_sync();
  } else if (action == "retrySync") {
    retry_sync_now();
  }
  // Anything else, a different case included, is not an action of this launcher.
}

}  // namespace

void dispatch_page_message(const std::string& text) {
  try {
    const Json message = Json::parse(text);
    perform(message.value("action", std::string()), message);
  } catch (...) {
    // The page learns nothing of a message it got wrong; locks are released by their guards.
  }
}

}  // namespace quor::app
