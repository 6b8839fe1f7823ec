#pragma once
// Which relative paths from the patch service may be touched, and which files are critical.
#include <set>
#include <string>

namespace quor::patch {

// True only for 1 to 240 bytes, no leading "/" or "\", no ":" or NUL anywhere, and no empty, "."
// or ".." segment between separators (one separator at the very end is tolerated).
bool is_safe_manifest_path(const std::string& path);

// A critical file is never accepted on size and version alone. `critical_set` holds lower-cased
// relative paths (the manifest's critical_maps).
bool is_critical_file(const std::string& path, const std::set<std::string>& critical_set);

}  // namespace quor::patch
