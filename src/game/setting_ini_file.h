#pragma once
// Where setting.ini lives and how much of it the launcher is prepared to hold in memory.
#include <cstdint>
#include <string>

namespace quor::game {

// The game's own file is a few kilobytes; anything beyond this is not a settings file.
constexpr std::uint64_t kMaxSettingIniBytes = 16 * 1024 * 1024;

inline std::string setting_ini_path(const std::string& client_dir) {
  return client_dir + "/setting.ini";
}

}  // namespace quor::game
