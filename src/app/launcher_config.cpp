#include "app/launcher_config.h"

#include <cstdint>

#include "common/json.h"
#include "platform/platform.h"

namespace quor::app {

namespace {

constexpr std::uint64_t kMaxConfigBytes = 16 * 1024 * 1024;

// A folder holds the game when "engine.exe" is there; a folder of that name counts too.
bool holds_engine(const std::string& dir) {
  return platform::path_exists(dir + "/engine.exe");
}

// The file may only move the client folder when the launcher does not sit beside a game itself,
// and only to a folder that really holds one; anything else keeps the launcher's own folder.
void apply_client_dir(const Json& doc, bool engine_beside_launcher, LauncherConfig& config) {
  if (engine_beside_launcher || !doc.is_object()) return;
  const auto member = doc.find("client_dir");
  if (member == doc.end() || !member->is_string()) return;
  const auto& dir = member->get_ref<const std::string&>();
  if (!dir.empty() && holds_engine(dir)) config.client_dir = dir;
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
  read_string("patch_base_url", config.patch_base_url);
  read_string("status_url", config.status_url);
  read_string("installed_version", config.installed_version);
  read_string("last_seen_changelog", config.last_seen_changelog);
  read_bool("auto_patch", config.auto_patch);
  read_bool("close_on_launch", config.close_on_launch);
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
  const bool engine_beside_launcher = holds_engine(exe_dir);
  LauncherConfig config;
  config.client_dir = exe_dir;
  try {
    const Json doc = Json::parse(text);
    apply_client_dir(doc, engine_beside_launcher, config);
    apply_members(doc, config);
  } catch (const Json::exception&) {
    // A damaged file is not worth a message: whatever was read before the fault stays.
  }
  return config;
}

void save_launcher_config(const LauncherConfig& config) {
  // Made before the file is touched, so invalid UTF-8 leaves the old file as it was.
  const std::string text = launcher_config_text(config);
  platform::write_file_atomically(get_config_path(), text);
}

std::string launcher_config_text(const LauncherConfig& config) {
  const Json doc = {
      {"client_dir", config.client_dir},
      {"patch_base_url", config.patch_base_url},
      {"status_url", config.status_url},
      {"installed_version", config.installed_version},
      {"last_seen_changelog", config.last_seen_changelog},
      {"auto_patch", config.auto_patch},
      {"close_on_launch", config.close_on_launch},
  };
  // dump() throws on invalid UTF-8.
  return doc.dump(2);
}

}  // namespace quor::app
