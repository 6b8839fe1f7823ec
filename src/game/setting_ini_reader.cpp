// Reading setting.ini into the launcher's model. Only the pairs listed in kReadKeys are looked at;
// everything else in the file is the game's business.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/text.h"
#include "game/game_settings.h"
#include "game/setting_ini_file.h"
#include "platform/platform.h"

namespace quor::game {

namespace {

struct ReadKey {
  const char* section;  // lower case, as matched
  const char* key;      // lower case, as matched
  std::int32_t GameSettings::*field;
};

// "effect" appears twice on purpose: the graphics flag under "visual", the sound switch under
// "sound". "showmelmet" is the game's own spelling.
constexpr ReadKey kReadKeys[] = {
    {"visual", "resolutionwidth", &GameSettings::width},
    {"visual", "resolutionheight", &GameSettings::height},
    {"visual", "windowmode", &GameSettings::windowed},
    {"visual", "shadow", &GameSettings::shadow},
    {"visual", "watereffect", &GameSettings::water},
    {"visual", "grassrendering", &GameSettings::grass},
    {"visual", "effect", &GameSettings::effect},
    {"visual", "high_effect", &GameSettings::high_effect},
    {"sound", "bgm", &GameSettings::bgm},
    {"sound", "effect", &GameSettings::sound_fx},
    {"etc", "hpnumshow", &GameSettings::hp_num_show},
    {"etc", "auto_normal_attack", &GameSettings::auto_normal_attack},
    {"etc", "showmelmet", &GameSettings::show_helmet},
    {"quor", "borderless", &GameSettings::borderless},
    {"quor", "altbar", &GameSettings::alt_bar},
    {"quor", "dpshud", &GameSettings::dps_hud},
    {"quor", "trackerhud", &GameSettings::tracker_hud},
    {"quor", "countdownskill", &GameSettings::countdown_skill},
    {"quor", "countdownitem", &GameSettings::countdown_item},
    {"quor", "cleanlogin", &GameSettings::clean_login},
    {"quor", "filterstatspam", &GameSettings::filter_stat_spam},
    {"quor", "filtermanaspam", &GameSettings::filter_mana_spam},
    {"quor", "holdtorun", &GameSettings::hold_to_run},
    {"quor", "fpsgraph", &GameSettings::fps_graph},
    {"quor", "dxvk", &GameSettings::dxvk_enabled},
    {"quor", "fpscap", &GameSettings::fps_cap},
    {"quor", "minimizethrottle", &GameSettings::minimize_throttle},
    {"quor", "serverclock", &GameSettings::server_clock},
    {"quor", "schedulebtnshow", &GameSettings::schedule_btn_show},
    {"quor", "chatfontsize", &GameSettings::chat_font_size},
    {"quor", "chatfontbold", &GameSettings::chat_font_bold},
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::int32_t* field_for(GameSettings& settings, std::string_view section, std::string_view key) {
  for (const ReadKey& entry : kReadKeys) {
    if (section == entry.section && key == entry.key) return &(settings.*entry.field);
  }
  return nullptr;
}

// One line of the file; `section` carries the current header from line to line.
void read_line(std::string_view raw, std::string& section, GameSettings& settings) {
  const std::string_view line = trim_ascii(raw);
  if (line.empty() || line.front() == ';') return;
  if (parse_ini_header(line, section)) return;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string key = to_lower_ascii(trim_ascii(line.substr(0, equals)));
  std::int32_t* field = field_for(settings, section, key);
  if (field != nullptr) *field = parse_int_or(trim_ascii(line.substr(equals + 1)), *field);
}

}  // namespace

std::int32_t parse_int_or(std::string_view text, std::int32_t fallback) {
  std::size_t pos = 0;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // The magnitude of INT32_MIN is one more than INT32_MAX; stop as soon as neither can fit.
  const std::int64_t limit =
      static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
  std::int64_t magnitude = 0;
  bool any_digit = false;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    magnitude = magnitude * 10 + (text[pos] - '0');
    if (magnitude > limit) return fallback;
    any_digit = true;
  }
  if (!any_digit) return fallback;
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

GameSettings read_game_settings(const std::string& client_dir) {
  GameSettings settings;
  // No game folder: the name below would be the root's.
  if (client_dir.empty()) return settings;
  std::string bytes;
  // An unreadable file is not worth a message: the defaults stand, preset included. So does a
  // link in its place: whatever it points at is not the game's settings file.
  if (!platform::read_file_inside(client_dir, kSettingIniName, bytes, kMaxSettingIniBytes)) {
    return settings;
  }
  return game_settings_from_ini(bytes);
}

GameSettings game_settings_from_ini(std::string_view bytes) {
  GameSettings settings;
  std::string section;  // keys before the first header belong to no section
  for (const std::string& line : split_ini_lines(bytes)) read_line(line, section, settings);
  settings.preset = detect_preset(settings);
  return settings;
}

}  // namespace quor::game
