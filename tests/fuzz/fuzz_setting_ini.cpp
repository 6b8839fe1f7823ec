// setting.ini as the game, a player or another tool may have left it: read into the model, then
// written back as a save from the settings page does. The file belongs to the game, so every
// line that holds none of the launcher's keys keeps its bytes and its order; what was read is
// what reads back; and a second save changes nothing.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "harness.h"
#include "game/game_settings.h"

namespace {

using quor::fuzz::require;
using quor::game::GameSettings;

std::set<std::string> managed_keys() {
  std::set<std::string> keys;
  for (const quor::game::IniSection& section : quor::game::managed_ini_sections(GameSettings{})) {
    for (const auto& pair : section.pairs) keys.insert(quor::to_lower_ascii(pair.first));
  }
  return keys;
}

// A "key=value" line whose key is one the launcher writes, in whatever section it stands.
bool names_managed_key(std::string_view line, const std::set<std::string>& keys) {
  const std::string_view trimmed = quor::game::trim_ascii(line);
  if (trimmed.empty() || trimmed.front() == ';') return false;
  const std::size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return false;
  return keys.count(quor::to_lower_ascii(quor::game::trim_ascii(trimmed.substr(0, equals)))) != 0;
}

// Whether the foreign lines of `before` appear in `after` in the same order.
bool keeps_foreign_lines(const std::vector<std::string>& before,
                         const std::vector<std::string>& after) {
  static const std::set<std::string> keys = managed_keys();
  std::size_t next = 0;
  for (const std::string& line : before) {
    if (names_managed_key(line, keys)) continue;
    while (next < after.size() && after[next] != line) ++next;
    if (next == after.size()) return false;
    ++next;
  }
  return true;
}

// Flags are written as 0 or 1, so a flag read as -1 or 5 reads back as 1: compare them as on/off.
std::vector<std::int64_t> meaning(const GameSettings& s) {
  const auto on = [](std::int32_t flag) { return flag != 0 ? 1 : 0; };
  return {s.width, s.height, s.fps_cap, s.chat_font_size,
          on(s.windowed), on(s.borderless), on(s.shadow), on(s.water), on(s.grass), on(s.effect),
          on(s.high_effect), on(s.bgm), on(s.sound_fx), on(s.hp_num_show),
          on(s.auto_normal_attack), on(s.show_helmet), on(s.alt_bar), on(s.dps_hud),
          on(s.tracker_hud), on(s.countdown_skill), on(s.countdown_item), on(s.clean_login),
          on(s.filter_stat_spam), on(s.filter_mana_spam), on(s.hold_to_run), on(s.fps_graph),
          on(s.dxvk_enabled), on(s.minimize_throttle), on(s.server_clock),
          on(s.schedule_btn_show), on(s.chat_font_bold)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original = quor::fuzz::input_text(data, size);
  const GameSettings read = quor::game::game_settings_from_ini(original);
  const std::string written = quor::game::ini_with_settings(original, read);

  require(quor::ends_with(written, "\r\n"), "every written line ends in CRLF");
  require(keeps_foreign_lines(quor::game::split_ini_lines(original),
                              quor::game::split_ini_lines(written)),
          "every line the launcher does not manage is kept, in order");
  const GameSettings reread = quor::game::game_settings_from_ini(written);
  require(meaning(reread) == meaning(read) && reread.preset == read.preset,
          "the written file reads back as the settings that were read");
  require(quor::game::ini_with_settings(written, reread) == written,
          "a second save changes nothing");
  return 0;
}
