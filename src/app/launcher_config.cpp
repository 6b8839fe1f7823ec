#include "app/launcher_config.h"

#include <cstdint>
#include <filesystem>

#include "common/json.h"
#include "patch/release/release_channel.h"
#include "platform/platform.h"

namespace quor::app {

namespace {

constexpr std::uint64_t kMaxConfigBytes = 16 * 1024 * 1024;
// The folder a first install goes into when the player has chosen none.
constexpr const char* kGameFolderName = "OSMARIND";

// A folder holds the game when "engine.exe" is there; a folder of that name counts too.
bool holds_engine(const std::string& dir) {
  return platform::path_exists(dir + "/engine.exe");
}

// The launcher beside its game (the build tree, the demo, a Windows install) plays that game,
// unless the folder is the system's or not ours to write: an installed launcher sits in /usr/bin.
bool beside_its_game(const std::string& exe_dir) {
  return holds_engine(exe_dir) && !platform::is_system_folder(exe_dir) &&
         platform::can_write_folder(exe_dir);
}

// The folder the preferences name: a folder that holds the game, wherever it is, or a folder the
// player chose and the install has not filled yet. Earlier launchers saved their own folder here
// (/usr/bin for an installed one), so a system folder without the game does not count, and a
// relative name, which would follow the working folder, never does.
bool usable_choice(const std::string& dir) {
  if (dir.empty() || !std::filesystem::path(dir).is_absolute()) return false;
  return holds_engine(dir) || !platform::is_system_folder(dir);
}

std::string chosen_folder(const Json& doc) {
  if (!doc.is_object()) return {};
  const auto member = doc.find("client_dir");
  // A member of another type is passed over, not an error: the members after it are still read.
  if (member == doc.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

// Empty when even the default is no place for a game (no home folder, or a link planted in its
// place that leads into the system's folders): the player is then asked to choose one.
std::string client_folder(const Json& doc, const std::string& exe_dir) {
  if (beside_its_game(exe_dir)) return exe_dir;
  const std::string chosen = chosen_folder(doc);
  if (usable_choice(chosen)) return chosen;
  return platform::default_game_folder(exe_dir, kGameFolderName);
}

// The channel the file names. Anything but a channel's name (another type, a name the launcher
// could not put into an address) is live, without stopping the load: a tester's hand-edited
// file must not cost the player the rest of the preferences.
std::string chosen_channel(const Json& doc) {
  if (!doc.is_object()) return patch::kLiveChannel;
  const auto member = doc.find("channel");
  if (member == doc.end() || !member->is_string()) return patch::kLiveChannel;
  return patch::channel_or_live(member->get<std::string>());
}

// Reads the members in a fixed order and stops at the first one of the wrong type (the JSON
// library throws), so members read before it keep their new values.
void apply_members(const Json& doc, LauncherConfig& config) {
  if (!doc.is_object()) return;
  const auto read_string = [&doc](const char* key, std::string& field) {
    if (doc.contains(key)) field = doc.at(key).get<std::string>();
  };
  const auto read_bool = [&doc](const char* key, bool& field) {
    if (doc.contains(key)) field = doc.at(key).get<bool>();
  };
  const auto read_rate = [&doc](const char* key, std::uint64_t& field) {
    field = read_count(doc, key, field);
  };
  read_string("patch_base_url", config.patch_base_url);
  read_string("status_url", config.status_url);
  read_string("installed_version", config.installed_version);
  read_string("last_seen_changelog", config.last_seen_changelog);
  read_string("dismissed_launcher_notice", config.dismissed_launcher_notice);
  read_bool("auto_patch", config.auto_patch);
  read_bool("close_on_launch", config.close_on_launch);
  read_rate("download_limit_kib", config.download_limit_kib);
}

Json parsed_or_null(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return nullptr;  // a damaged file gives no member at all
  }
}

}  // namespace

std::string get_data_dir() { return platform::data_dir(); }

std::string get_config_path() { return get_data_dir() + "/launcher_config.json"; }

LauncherConfig load_launcher_config(const std::string& exe_dir) {
  // A missing or unreadable file reads like an empty, damaged one: the defaults.
  std::string text;
  if (!platform::read_file(get_config_path(), text, kMaxConfigBytes)) text.clear();
  return launcher_config_from_text(text, exe_dir);
}

LauncherConfig launcher_config_from_text(const std::string& text, const std::string& exe_dir) {
  const Json doc = parsed_or_null(text);
  LauncherConfig config;
  config.client_dir = client_folder(doc, exe_dir);
  config.channel = chosen_channel(doc);
  try {
    apply_members(doc, config);
  } catch (const Json::exception&) {
    // A member of the wrong type is not worth a message: whatever was read before it stays.
  }
  return config;
}

void save_launcher_config(const LauncherConfig& config) {
  // Made before the file is touched, so invalid UTF-8 leaves the old file as it was.
  const std::string text = launcher_config_text(config);
  // Private to the player: the platform gives files in the data folder no rights for others.
  platform::write_file_atomically(get_config_path(), text);
}

std::string launcher_config_text(const LauncherConfig& config) {
  const Json doc = {
      {"client_dir", config.client_dir},
      {"patch_base_url", config.patch_base_url},
      {"status_url", config.status_url},
      {"installed_version", config.installed_version},
      {"last_seen_changelog", config.last_seen_changelog},
      {"dismissed_launcher_notice", config.dismissed_launcher_notice},
      {"auto_patch", config.auto_patch},
      {"close_on_launch", config.close_on_launch},
      {"download_limit_kib", config.download_limit_kib},
      {"channel", config.channel},
  };
  // dump() throws on invalid UTF-8.
  return doc.dump(2);
}

}  // namespace quor::app
