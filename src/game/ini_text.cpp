// Byte-level pieces of setting.ini shared by reading and writing: trimming, lines and headers.
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "game/game_settings.h"

namespace quor::game {

namespace {

// Without the cast, bytes from 0x80 up would be negative where char is signed, and count as blank.
bool is_blank_byte(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_blank_byte(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_byte(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> split_ini_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    // With no "\n" left, `end` is npos and substr takes the whole rest.
    std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    // After a final "\n" nothing remains, so the loop ends: "a\r\n\r\n" gives "a" and "".
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

bool parse_ini_header(std::string_view trimmed_line, std::string& name) {
  if (trimmed_line.size() < 2 || trimmed_line.front() != '[' || trimmed_line.back() != ']') {
    return false;
  }
  // `name` is written only on success, so a caller can carry the current section across other
  // lines; "[]" gives an empty name.
  name = to_lower_ascii(trimmed_line.substr(1, trimmed_line.size() - 2));
  return true;
}

}  // namespace quor::game
