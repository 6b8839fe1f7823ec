// The body of the "state" event: the preferences and the game settings as they are held, with
// nothing derived. Flags stay integers so the page sees exactly what setting.ini said.
#include "game/state_snapshot.h"

namespace quor::game {

namespace {

nlohmann::json prefs_object(const config::LauncherConfig& c) {
  return {
      {"client_dir", c.client_dir},
      {"patch_base_url", c.patch_base_url},
      {"status_url", c.status_url},
      {"installed_version", c.installed_version},
      {"last_seen_changelog", c.last_seen_changelog},
      {"auto_patch", c.auto_patch},
      {"close_on_launch", c.close_on_launch},
      {"download_limit_kib", c.download_limit_kib},
      {"channel", c.channel},
  };
}

nlohmann::json game_object(const GameSettings& s) {
  return {
      {"preset", s.preset},
      {"width", s.width},
      {"height", s.height},
      {"windowed", s.windowed},
      {"borderless", s.borderless},
      {"shadow", s.shadow},
      {"water", s.water},
      {"grass", s.grass},
      {"effect", s.effect},
      {"high_effect", s.high_effect},
      {"bgm", s.bgm},
      {"sound_fx", s.sound_fx},
      {"hp_num_show", s.hp_num_show},
      {"auto_normal_attack", s.auto_normal_attack},
      {"show_helmet", s.show_helmet},
      {"alt_bar", s.alt_bar},
      {"dps_hud", s.dps_hud},
      {"tracker_hud", s.tracker_hud},
      {"countdown_skill", s.countdown_skill},
      {"countdown_item", s.countdown_item},
      {"clean_login", s.clean_login},
      {"filter_stat_spam", s.filter_stat_spam},
      {"filter_mana_spam", s.filter_mana_spam},
      {"hold_to_run", s.hold_to_run},
      {"fps_graph", s.fps_graph},
      {"dxvk_enabled", s.dxvk_enabled},
      {"fps_cap", s.fps_cap},
      {"minimize_throttle", s.minimize_throttle},
      {"server_clock", s.server_clock},
      {"schedule_btn_show", s.schedule_btn_show},
      {"chat_font_size", s.chat_font_size},
      {"chat_font_bold", s.chat_font_bold},
  };
}

}  // namespace

nlohmann::json build_state_snapshot(const config::LauncherConfig& config,
                                    const GameSettings& settings) {
  return {{"game", game_object(settings)}, {"prefs", prefs_object(config)}};
}

}  // namespace quor::game
