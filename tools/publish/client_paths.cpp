/*
 * Turns the launcher's path rules into answers for the publisher. Two checks hand back the reason
 * a relative path fails, with an empty string for a pass, and two predicates sort paths into
 * critical ones and ones left to the player. The Windows check expects a path the general check
 * has already accepted. Nothing here keeps state or touches the disk.
 */
#include "client_paths.h"

#include <algorithm>

#include "common/text.h"
#include "common/windows_names.h"
#include "patch/path_rules.h"

namespace quor::publish {
namespace {

constexpr std::size_t kMaxPathBytes = 240;

// Strict decoding: the lead byte sets how many continuation bytes must follow and the smallest
// value that length may carry.
bool is_valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned min_value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, min_value = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, min_value = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, min_value = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    // Keeps the lead byte's payload: mask 0x1F, 0x0F or 0x07 for one, two or three continuation
    // bytes. C3 A4 starts as 3 and becomes (3 << 6) | 0x24 = 0xE4.
    unsigned value = lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range and
    // surrogates.
    if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string path_rejection_reason(const std::string& rel) {
  if (rel.empty()) return "empty";
  if (rel.size() > kMaxPathBytes) return "longer than 240 bytes";
  // The explicit length keeps the NUL in the set; the literal alone would end before it.
  if (rel.find_first_of(std::string(":\\\t\r\n\0", 6)) != std::string::npos) {
    return "contains a ':', '\\', tab, line break or NUL";
  }
  if (!is_valid_utf8(rel)) return "not valid UTF-8";
  // The launcher's own entries in the client folder, in any letter case, by the launcher's rule.
  if (patch::is_reserved_client_path(rel)) return "one of the launcher's own names";
  std::size_t start = 0;
  // With <= a trailing slash still yields a last, empty part: "a/" starts its second round at 2,
  // the size, and is refused.
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string segment = rel.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return "has an empty, '.' or '..' part";
    start = end + 1;
  }
  return std::string();
}

std::string windows_path_refusal(const std::string& rel) {
  std::size_t start = 0;
  while (start < rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string segment = rel.substr(start, end - start);
    const std::string reason = windows_name_refusal(segment);
    if (!reason.empty()) return "Windows cannot store '" + segment + "' as named: " + reason;
    start = end + 1;
  }
  return std::string();
}

bool is_critical_path(const std::string& rel, const std::set<std::string>& critical_set) {
  // Only the path is lowered here, so an entry of critical_set with a capital letter would never
  // match.
  const std::string lowered = to_lower_ascii(rel);
  return lowered == "engine.exe" || lowered == "engine.dll" ||
         lowered == "data/config/config.pk" || lowered == "data/hypertext/nui/script.pk" ||
         starts_with(lowered, "data/ui/") || critical_set.count(lowered) > 0;
}

bool is_player_path(const std::string& rel, const std::vector<std::string>& named) {
  const patch::ManifestPathKeyEqual same_file;
  return patch::is_game_settings_path(rel) ||
         std::any_of(named.begin(), named.end(),
                     [&](const std::string& path) { return same_file(path, rel); });
}

}  // namespace quor::publish
