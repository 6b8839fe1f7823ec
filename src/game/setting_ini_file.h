#pragma once
// Where setting.ini lives and how much of it the launcher is prepared to hold in memory.
#include <cstdint>
#include <string>

namespace quor::game {

// The game's own file is a few kilobytes; anything beyond this is not a settings file.
constexpr std::uint64_t kMaxSettingIniBytes = 16 * 1024 * 1024;

// The file's name inside the client folder. It is read only through
// platform::read_file_inside(), which never follows a link planted in its place.
constexpr const char* kSettingIniName = "setting.ini";

inline std::string setting_ini_path(const std::string& client_dir) {
  return client_dir + "/" + kSettingIniName;
}

}  // namespace quor::game
