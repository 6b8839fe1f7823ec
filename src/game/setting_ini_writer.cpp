// Writing the launcher's keys back into setting.ini. The file belongs to the game: every line the
// launcher does not manage keeps its bytes and its place; only line ends become CRLF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "game/game_settings.h"
#include "game/setting_ini_file.h"
#include "platform/platform.h"

namespace quor::game {

namespace {

std::string number_text(std::int32_t value) { return std::to_string(value); }
std::string flag_text(std::int32_t value) { return value != 0 ? "1" : "0"; }

std::string ini_line(const std::pair<std::string, std::string>& pair) {
  return pair.first + "=" + pair.second;
}

// Where a section starts and ends in the list of lines: `start` is its header, `end` the next
// header (or the number of lines).
struct SectionSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

bool find_section(const std::vector<std::string>& lines, const std::string& lower_name,
                  SectionSpan& span) {
  std::string name;
  bool found = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!parse_ini_header(trim_ascii(lines[i]), name)) continue;
    if (found) {
      span.end = i;
      return true;
    }
    if (name == lower_name) {
      found = true;
      span.start = i;
    }
  }
  span.end = lines.size();
  return found;
}

// True when the line is a "key = value" line for `lower_key`; comments and blank lines never are.
bool holds_key(std::string_view line, const std::string& lower_key) {
  const std::string_view trimmed = trim_ascii(line);
  if (trimmed.empty() || trimmed.front() == ';') return false;
  const std::size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return false;
  return to_lower_ascii(trim_ascii(trimmed.substr(0, equals))) == lower_key;
}

void upsert_pair(std::vector<std::string>& lines, SectionSpan& span,
                 const std::pair<std::string, std::string>& pair) {
  const std::string lower_key = to_lower_ascii(pair.first);
  for (std::size_t i = span.start + 1; i < span.end; ++i) {
    if (holds_key(lines[i], lower_key)) {
      lines[i] = ini_line(pair);
      return;
    }
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span.end), ini_line(pair));
  ++span.end;
}

void append_section(std::vector<std::string>& lines, const IniSection& section) {
  if (!lines.empty() && !trim_ascii(lines.back()).empty()) lines.emplace_back();
  lines.push_back("[" + section.name + "]");
  for (const auto& pair : section.pairs) lines.push_back(ini_line(pair));
}

std::string join_crlf(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  std::string bytes;
  bytes.reserve(size);
  for (const std::string& line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}

// The file as it stands: its bytes and its permission bits, or nothing for a missing file.
struct OldFile {
  std::string bytes;
  bool exists = false;
  std::uint32_t mode = 0;
};

// A file that exists but cannot be read is an error, because writing without its lines would
// throw the game's own settings away. A link in its place is such a file: reading through it would
// copy whatever it points at (another user may have planted it) into the client folder.
bool load_old_file(const std::string& client_dir, OldFile& old) {
  old.exists = platform::read_file_inside(client_dir, kSettingIniName, old.bytes,
                                          kMaxSettingIniBytes, &old.mode);
  if (old.exists) return true;
  old.bytes.clear();
  const std::string path = setting_ini_path(client_dir);
  return !platform::path_exists(path) && !platform::is_symbolic_link(path);
}

}  // namespace

std::vector<IniSection> managed_ini_sections(const GameSettings& s) {
  return {
      {"Visual",
       {{"RESOLUTIONWIDTH", number_text(s.width)},
        {"RESOLUTIONHEIGHT", number_text(s.height)},
        {"WINDOWMODE", flag_text(s.windowed)},
        {"SHADOW", flag_text(s.shadow)},
        {"WATEREFFECT", flag_text(s.water)},
        {"GRASSRENDERING", flag_text(s.grass)},
        {"EFFECT", flag_text(s.effect)},
        {"HIGH_EFFECT", flag_text(s.high_effect)}}},
      {"SOUND", {{"BGM", flag_text(s.bgm)}, {"EFFECT", flag_text(s.sound_fx)}}},
      {"ETC",
       {{"HPNUMSHOW", flag_text(s.hp_num_show)},
        {"AUTO_NORMAL_ATTACK", flag_text(s.auto_normal_attack)},
        {"SHOWMELMET", flag_text(s.show_helmet)}}},
      {"Quor",
       {{"AltBar", flag_text(s.alt_bar)},
        {"DpsHud", flag_text(s.dps_hud)},
        {"TrackerHud", flag_text(s.tracker_hud)},
        {"CountdownSkill", flag_text(s.countdown_skill)},
        {"CountdownItem", flag_text(s.countdown_item)},
        {"CleanLogin", flag_text(s.clean_login)},
        {"FilterStatSpam", flag_text(s.filter_stat_spam)},
        {"FilterManaSpam", flag_text(s.filter_mana_spam)},
        {"HoldToRun", flag_text(s.hold_to_run)},
        {"FpsGraph", flag_text(s.fps_graph)},
        {"DXVK", flag_text(s.dxvk_enabled)},
        {"Borderless", flag_text(s.borderless)},
        {"FpsCap", number_text(s.fps_cap)},
        {"MinimizeThrottle", flag_text(s.minimize_throttle)},
        {"ServerClock", flag_text(s.server_clock)},
        {"ScheduleBtnShow", flag_text(s.schedule_btn_show)},
        {"ChatFontSize", number_text(s.chat_font_size)},
        {"ChatFontBold", flag_text(s.chat_font_bold)}}},
  };
}

void upsert_ini_section(std::vector<std::string>& lines, const IniSection& section) {
  SectionSpan span;
  if (!find_section(lines, to_lower_ascii(section.name), span)) {
    append_section(lines, section);
    return;
  }
  for (const auto& pair : section.pairs) upsert_pair(lines, span, pair);
}

std::string ini_with_settings(std::string_view old_bytes, const GameSettings& settings) {
  std::vector<std::string> lines = split_ini_lines(old_bytes);
  for (const IniSection& section : managed_ini_sections(settings)) {
    upsert_ini_section(lines, section);
  }
  return join_crlf(lines);
}

bool write_game_settings(const std::string& client_dir, const GameSettings& settings) {
  // No game folder: the name would be the root's.
  if (client_dir.empty()) return false;
  OldFile old;
  if (!load_old_file(client_dir, old)) return false;
  const std::string path = setting_ini_path(client_dir);
  const std::string bytes = ini_with_settings(old.bytes, settings);
  // The replacement keeps the rights the player gave the file: a private file stays private.
  return old.exists ? platform::write_file_atomically(path, bytes, old.mode)
                    : platform::write_file_atomically(path, bytes);
}

}  // namespace quor::game
