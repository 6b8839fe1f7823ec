#pragma once
// Which relative paths from the patch service may be touched, and which files are critical.
#include <set>
#include <string>

namespace quor::patch {

// True only for 1 to 240 bytes, no leading "/" or "\", no ":" or NUL anywhere, and no empty, "."
// or ".." segment between separators (one separator at the very end is tolerated).
bool is_safe_manifest_path(const std::string& path);

// The file a relative path names on a file system that ignores letter case and takes either
// separator, as the Windows edition's does and as Wine presents the client folder to the game:
// ASCII letters lower-cased and backslashes made "/". Two listed paths with one key name one file.
std::string manifest_path_key(const std::string& path);

// A critical file is never accepted on size and version alone. `critical_set` holds lower-cased
// relative paths (the manifest's critical_maps).
bool is_critical_file(const std::string& path, const std::set<std::string>& critical_set);

}  // namespace quor::patch
