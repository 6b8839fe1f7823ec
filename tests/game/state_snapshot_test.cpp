// The "state" event body: member names and JSON types the page relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/launcher_config.h"
#include "config/launcher_config.h"
#include "game/game_settings.h"
#include "game/state_snapshot.h"
#include "patch/release/service_settings.h"
#include "support/temp_dir.h"

using quor::test::TempDir;

namespace quor::game {
namespace {

// Starts from a copy of the settings in force and changes only the host, so every other value
// stays as it was. Nothing takes effect until the caller installs the returned copy.
patch::ServiceSettings settings_with_host(const std::string& host) {
  patch::ServiceSettings settings = patch::service_settings();
  settings.primary_service_host = host;
  return settings;
}

// One environment variable set for the duration of a test.
class ScopedVariable {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive this object; a string
  // literal does.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the text getenv points at may change or
    // go away once the variable is overwritten.
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  // An engaged saved_ means the variable existed, even with empty text, and is set again;
  // otherwise it is removed, so later tests in the process see the environment as it was.
  ~ScopedVariable() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty optional: the variable was not set, which differs from being set to "".
  std::optional<std::string> saved_;
};

TEST(StateSnapshot, FreshInstallWithoutAnyFile) {
  // Declared first and so destroyed last: the variables that point into this folder are restored
  // before it goes.
  TempDir root;
  // A private, empty data folder and a new player's home.
  ScopedVariable data_home("XDG_DATA_HOME", root / "data");
  ScopedVariable home("HOME", root / "home");
  // The host has to be in place before the config is loaded, since the expected patch and status
  // addresses are built on realm.test.
  patch::testing::ScopedServiceSettings service{settings_with_host("realm.test")};
  const std::string launcher_dir = root / "launcher";

  const nlohmann::json snapshot = build_state_snapshot(app::load_launcher_config(launcher_dir),
                                                       read_game_settings(launcher_dir));

  // The switches under prefs are JSON booleans, while those under game are the numbers 0 and 1.
  nlohmann::json expected = nlohmann::json::parse(R"({
    "prefs": {"client_dir": "", "patch_base_url": "https://realm.test/patch",
              "status_url": "https://realm.test/api/status", "installed_version": "",
              "last_seen_changelog": "", "auto_patch": true, "close_on_launch": false,
              "download_limit_kib": 0, "channel": "live"},
    "game": {"preset": "high", "width": 1280, "height": 720, "windowed": 1, "borderless": 0,
             "shadow": 1, "water": 1, "grass": 1, "effect": 1, "high_effect": 1, "bgm": 1,
             "sound_fx": 1, "hp_num_show": 0, "auto_normal_attack": 0, "show_helmet": 0,
             "alt_bar": 1, "dps_hud": 1, "tracker_hud": 0, "countdown_skill": 1,
             "countdown_item": 1, "clean_login": 1, "filter_stat_spam": 1,
             "filter_mana_spam": 1, "hold_to_run": 1, "fps_graph": 0, "dxvk_enabled": 0,
             "fps_cap": 0, "minimize_throttle": 1, "server_clock": 1, "schedule_btn_show": 1,
             "chat_font_size": 12, "chat_font_bold": 0}
  })");
  // The temporary path differs on each run, so it cannot stand in the literal. With HOME at
  // root/home, the default game folder is root/home/Games/OSMARIND.
  expected["prefs"]["client_dir"] = root / "home/Games/OSMARIND";
  // JSON equality keeps booleans and numbers apart, so this also pins every member's type.
  EXPECT_EQ(snapshot, expected);
  EXPECT_FALSE(snapshot.contains("type")) << "the caller adds the event type";
}

// Each field under its own name, carried as stored: no clamping, no booleans for flags.
TEST(StateSnapshot, CarriesEveryValueUnchanged) {
  // Both structs are filled by hand instead of loaded, so out-of-range values reach the snapshot
  // builder directly.
  config::LauncherConfig config;
  config.client_dir = "/games/Dravelin";
  config.patch_base_url = "https://mirror.test/p";
  // An empty address must come out empty, not replaced by a default.
  config.status_url = "";
  config.installed_version = "1.4.2";
  config.last_seen_changelog = "1.4.1";
  // Both switches are the reverse of the fresh-install values, so a constant in the builder would
  // fail one of the two tests.
  config.auto_patch = false;
  config.close_on_launch = true;
  // The largest 64-bit unsigned value, 2^64 - 1.
  config.download_limit_kib = 18446744073709551615u;
  config.channel = "staging";

  GameSettings s;
  s.preset = "";
  // The numbers in this struct all differ, so two swapped fields show up as a mismatch. A flag
  // such as water = 106 would also reveal a conversion to 0 or 1.
  s.width = 101, s.height = 102, s.windowed = -1, s.borderless = 0, s.shadow = 5;
  s.water = 106, s.grass = 107, s.effect = 108, s.high_effect = 109, s.bgm = 110;
  s.sound_fx = 111, s.hp_num_show = 112, s.auto_normal_attack = 113, s.show_helmet = 114;
  s.alt_bar = 115, s.dps_hud = 116, s.tracker_hud = 117, s.countdown_skill = 118;
  s.countdown_item = 119, s.clean_login = 120, s.filter_stat_spam = 121;
  s.filter_mana_spam = 122, s.hold_to_run = 123, s.fps_graph = 124, s.dxvk_enabled = 1;
  s.fps_cap = 2147483647, s.minimize_throttle = 126, s.server_clock = 127;
  // The smallest 32-bit int is written as a subtraction because 2147483648 by itself does not fit
  // an int.
  s.schedule_btn_show = 128, s.chat_font_size = -2147483647 - 1, s.chat_font_bold = 130;

  const nlohmann::json snapshot = build_state_snapshot(config, s);

  const nlohmann::json expected = nlohmann::json::parse(R"({
    "prefs": {"client_dir": "/games/Dravelin", "patch_base_url": "https://mirror.test/p",
              "status_url": "", "installed_version": "1.4.2", "last_seen_changelog": "1.4.1",
              "auto_patch": false, "close_on_launch": true,
              "download_limit_kib": 18446744073709551615, "channel": "staging"},
    "game": {"preset": "", "width": 101, "height": 102, "windowed": -1, "borderless": 0,
             "shadow": 5, "water": 106, "grass": 107, "effect": 108, "high_effect": 109,
             "bgm": 110, "sound_fx": 111, "hp_num_show": 112, "auto_normal_attack": 113,
             "show_helmet": 114, "alt_bar": 115, "dps_hud": 116, "tracker_hud": 117,
             "countdown_skill": 118, "countdown_item": 119, "clean_login": 120,
             "filter_stat_spam": 121, "filter_mana_spam": 122, "hold_to_run": 123,
             "fps_graph": 124, "dxvk_enabled": 1, "fps_cap": 2147483647,
             "minimize_throttle": 126, "server_clock": 127, "schedule_btn_show": 128,
             "chat_font_size": -2147483648, "chat_font_bold": 130}
  })");
  // Whole objects are compared, so a missing, extra or renamed member fails as well as a wrong
  // value.
  EXPECT_EQ(snapshot, expected);
}

}  // namespace
}  // namespace quor::game
