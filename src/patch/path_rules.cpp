#include "patch/path_rules.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "common/text.h"
#include "common/windows_case.h"
#include "patch/install_state.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr std::size_t kMaxPathBytes = 240;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A segment that would step outside the client folder or alias another path, or one this system
// would store under another name or as a device.
bool is_bad_segment(std::string_view segment) {
  return segment.empty() || segment == "." || segment == ".." ||
         platform::is_reserved_file_name(segment);
}

}  // namespace

bool is_safe_manifest_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (is_separator(path.front())) return false;
  // ":" would allow drive letters and alternate data streams on the Windows edition; NUL would
  // cut the path short at the OS boundary.
  if (path.find(':') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }

  // Both separators count: the Windows edition treats "\" as one, and a manifest must name the
  // same files everywhere.
  std::size_t segment_start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!is_separator(path[i])) continue;
    if (is_bad_segment(path.substr(segment_start, i - segment_start))) return false;
    segment_start = i + 1;
  }
  // The text after the last separator may be empty (a trailing separator), but not "." or "..".
  const std::string_view last = path.substr(segment_start);
  return last.empty() || !is_bad_segment(last);
}

std::size_t ManifestPathKeyHash::operator()(std::string_view path) const {
  return windows_file_hash(path);
}

bool ManifestPathKeyEqual::operator()(std::string_view a, std::string_view b) const {
  return same_windows_file(a, b);
}

std::size_t ClientFileKeyHash::operator()(std::string_view path) const {
  return platform::client_file_hash(path);
}

bool ClientFileKeyEqual::operator()(std::string_view a, std::string_view b) const {
  return platform::same_client_file(a, b);
}

bool is_reserved_client_path(std::string_view path) {
  std::size_t top_length = 0;
  while (top_length < path.size() && !is_separator(path[top_length])) ++top_length;
  const std::string_view top = path.substr(0, top_length);
  const ManifestPathKeyEqual same_file;
  // The marker and the record of installed files are replaced through the atomic-write helper's
  // "<name>.tmp".
  static const std::string marker_scratch = std::string(kVersionMarkerName) + ".tmp";
  static const std::string record_scratch = std::string(kInstalledFilesName) + ".tmp";
  return same_file(top, kStagingFolderName) || same_file(top, kVersionMarkerName) ||
         same_file(top, marker_scratch) || same_file(top, kLockFileName) ||
         same_file(top, kInstalledFilesName) || same_file(top, record_scratch);
}

bool is_game_settings_path(std::string_view path) {
  return ManifestPathKeyEqual{}(path, kGameSettingsName);
}

void split_listed_path(const std::string& path, std::string& folder, std::string& name) {
  folder = parent_folder(path);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  const std::size_t last = path.find_last_of("/\\");
  name = last == std::string::npos ? path : path.substr(last + 1);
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
