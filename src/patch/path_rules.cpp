#include "patch/path_rules.h"

#include <cstddef>
#include <string_view>

#include "common/text.h"

namespace quor::patch {
namespace {

constexpr std::size_t kMaxPathBytes = 240;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A segment that would step outside the client folder or alias another path.
bool is_bad_segment(std::string_view segment) {
  return segment.empty() || segment == "." || segment == "..";
}

}  // namespace

bool is_safe_manifest_path(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (is_separator(path.front())) return false;
  // ":" would allow drive letters and alternate data streams on the Windows edition; NUL would
  // cut the path short at the OS boundary.
  if (path.find(':') != std::string::npos || path.find('\0') != std::string::npos) return false;

  // Both separators count: the Windows edition treats "\" as one, and a manifest must name the
  // same files everywhere.
  std::size_t segment_start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!is_separator(path[i])) continue;
    if (is_bad_segment(std::string_view(path).substr(segment_start, i - segment_start))) {
      return false;
    }
    segment_start = i + 1;
  }
  // The text after the last separator may be empty (a trailing separator), but not "." or "..".
  const std::string_view last = std::string_view(path).substr(segment_start);
  return last != "." && last != "..";
}

std::string manifest_path_key(const std::string& path) {
  std::string key = to_lower_ascii(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

bool is_critical_file(const std::string& path, const std::set<std::string>& critical_set) {
  const std::string lowered = to_lower_ascii(path);
  if (lowered == "engine.exe" || lowered == "engine.dll" || lowered == "data/config/config.pk" ||
      lowered == "data/hypertext/nui/script.pk") {
    return true;
  }
  if (starts_with(lowered, "data/ui/")) return true;
  return critical_set.count(lowered) != 0;
}

}  // namespace quor::patch
