#pragma once
// The launcher's model of the game's own options in setting.ini: a graphics preset name and 31
// integer options, their defaults and the preset rules; reading and writing the file.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::game {

struct GameSettings {
  std::string preset = "high";
  std::int32_t width = 1280;
  std::int32_t height = 720;
  std::int32_t windowed = 1;
  std::int32_t borderless = 0;
  std::int32_t shadow = 1;
  std::int32_t water = 1;
  std::int32_t grass = 1;
  std::int32_t effect = 1;
  std::int32_t high_effect = 1;
  std::int32_t bgm = 1;
  std::int32_t sound_fx = 1;
  std::int32_t hp_num_show = 0;
  std::int32_t auto_normal_attack = 0;
  std::int32_t show_helmet = 0;
  std::int32_t alt_bar = 1;
  std::int32_t dps_hud = 1;
  std::int32_t tracker_hud = 0;
  std::int32_t countdown_skill = 1;
  std::int32_t countdown_item = 1;
  std::int32_t clean_login = 1;
  std::int32_t filter_stat_spam = 1;
  std::int32_t filter_mana_spam = 1;
  std::int32_t hold_to_run = 1;
  std::int32_t fps_graph = 0;
  std::int32_t dxvk_enabled = 0;
  std::int32_t fps_cap = 0;
  std::int32_t minimize_throttle = 1;
  std::int32_t server_clock = 1;
  std::int32_t schedule_btn_show = 1;
  std::int32_t chat_font_size = 12;
  std::int32_t chat_font_bold = 0;
};

// "ultra", "high", "medium" or "low" from the five graphics flags.
std::string detect_preset(const GameSettings& settings);
// Sets the five graphics flags from the preset table; `preset` itself is left alone.
void apply_preset(GameSettings& settings, const std::string& preset);

// Never fails: reads client_dir + "/setting.ini"; a missing or unreadable file, or no folder (an
// empty client_dir), gives the defaults.
GameSettings read_game_settings(const std::string& client_dir);
// Writes the managed keys into client_dir + "/setting.ini", keeping every other line; replaces
// the file atomically. False when the file could not be written, or exists but could not be read
// (its other lines would be lost), or there is no folder (an empty client_dir); the old file is
// then untouched.
bool write_game_settings(const std::string& client_dir, const GameSettings& settings);

// ---- setting.ini text -------------------------------------------------------------------------
// The file is handled as bytes: no encoding is assumed and nothing outside the managed keys is
// ever reinterpreted.

// The two halves of the above that concern the file's bytes: the settings a file holding `bytes`
// reads as, and the file written over one that held `old_bytes`.
GameSettings game_settings_from_ini(std::string_view bytes);
std::string ini_with_settings(std::string_view old_bytes, const GameSettings& settings);

// Drops leading and trailing bytes 0x00 to 0x20 (space and control characters); bytes of 0x80
// and above are kept.
std::string_view trim_ascii(std::string_view text);

// Leading white space, one optional sign, then decimal digits up to the first non-digit (the rest
// is ignored). `fallback` when no digit was read or the value does not fit 32 bits.
std::int32_t parse_int_or(std::string_view text, std::int32_t fallback);

// The lines of a file: split at each "\n", one trailing "\r" dropped from each line. A final "\n"
// ends the last line rather than starting an empty one, so writing every line back with a line
// end gives the same number of lines.
std::vector<std::string> split_ini_lines(std::string_view bytes);

// For a trimmed line "[name]" (two bytes at least) sets `name` to the lower-cased bytes between
// the brackets, untrimmed, and returns true; false for any other line.
bool parse_ini_header(std::string_view trimmed_line, std::string& name);

// One section as the launcher writes it: keys spelled as the game expects, values as text.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Puts every pair of `section` into the first section of that name (any letter case): the first
// line holding a key is replaced, a missing key is added at the end of the section. A missing
// section is appended at the end, after one blank line unless the last line already is blank.
void upsert_ini_section(std::vector<std::string>& lines, const IniSection& section);

// The four sections the launcher manages, in the order they are written.
std::vector<IniSection> managed_ini_sections(const GameSettings& settings);

}  // namespace quor::game
