// The path rule that guards every file the service names. A path it accepts, joined to the
// client folder, can only name something inside that folder, on this system and on Windows
// (where "\" separates too); whether a file is critical does not depend on letter case.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/text.h"
#include "harness.h"
#include "patch/path_rules.h"

namespace {

constexpr const char* kClientDir = "/games/Dravelin";

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The joined path with "." and ".." resolved as text, the way the OS resolves them.
bool stays_inside_client_dir(const std::string& path) {
  const std::filesystem::path joined = quor::join_client_path(kClientDir, path);
  const std::string normal = joined.lexically_normal().generic_string();
  return quor::starts_with(normal, std::string(kClientDir) + "/") &&
         normal.size() > std::string(kClientDir).size() + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quor::fuzz::require;
  const std::string path = quor::fuzz::input_text(data, size);
  const std::set<std::string> critical_maps = {"maps/castle.map"};
  require(quor::patch::is_critical_file(path, critical_maps) ==
              quor::patch::is_critical_file(upper_ascii(path), critical_maps),
          "letter case never decides whether a file is critical");
  if (!quor::patch::is_safe_manifest_path(path)) return 0;
  require(!path.empty() && path.size() <= 240, "a safe path has 1 to 240 bytes");
  require(path.find(':') == std::string::npos && path.find('\0') == std::string::npos,
          "a safe path has no drive, stream or NUL");
  require(stays_inside_client_dir(path), "a safe path names something inside the client folder");
  return 0;
}
