#pragma once
// Which relative paths from the patch service may be touched, and which files are critical.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace quor::patch {

// True only for 1 to 240 bytes, no leading "/" or "\", no ":" or NUL anywhere, and no empty, "."
// or ".." segment between separators (one separator at the very end is tolerated).
bool is_safe_manifest_path(std::string_view path);

// The file a relative path names on a file system that ignores letter case and takes either
// separator, as the Windows edition's does and as Wine presents the client folder to the game:
// two paths name one file when they are equal with letters upper-cased the way Windows does it
// (not ASCII alone: "Ä.dat" and "ä.dat" are one file there) and backslashes made "/"
// (common/windows_case.h). Both editions refuse a list that names one file twice, the Linux
// edition too, since the game may run under Wine. Hash and equality of paths under that rule,
// for a set of the paths seen.
struct ManifestPathKeyHash {
  std::size_t operator()(std::string_view path) const;
};
struct ManifestPathKeyEqual {
  bool operator()(std::string_view a, std::string_view b) const;
};

// The file a relative path names in this edition's client folder (platform::same_client_file):
// letter case folded on Windows, kept on Linux. For what is on disk -- the files installed before
// against those a release lists now -- where the rule above is for what a list may hold.
struct ClientFileKeyHash {
  std::size_t operator()(std::string_view path) const;
};
struct ClientFileKeyEqual {
  bool operator()(std::string_view a, std::string_view b) const;
};

// True when `path` names one of the launcher's own entries in the client folder -- the version
// marker, the staging folder, the lock file, the record of installed files, or the temporary file
// of the marker or the record -- or lies inside one,
// letter case and separators folded as above. Such a path is never a game file: a repair would
// write it over the launcher's state, or into the staging folder that the end of every run
// removes again.
bool is_reserved_client_path(std::string_view path);

// A listed path's folder inside the client folder ("/"-separated, empty for the client folder
// itself) and its last element; both separators a list may use count, as when the path is joined
// to the client folder.
void split_listed_path(const std::string& path, std::string& folder, std::string& name);

// The game's own settings file at the top of the client folder: the game and the player write it,
// so it is the player's once it exists, whatever a release says (see FileEntry::player_file).
inline constexpr const char* kGameSettingsName = "setting.ini";

// True when `path` names the game's settings file, letter case and separators folded as above:
// "Setting.INI" is that file, "data/setting.ini" is not.
bool is_game_settings_path(std::string_view path);

// A critical file is never accepted on size and version alone. `critical_set` holds lower-cased
// relative paths (the manifest's critical_maps).
bool is_critical_file(const std::string& path, const std::set<std::string>& critical_set);

}  // namespace quor::patch
