// The path rule that guards every file the service names. A path it accepts, joined to the
// client folder, can only name something inside that folder, on this system and on Windows
// (where "\" separates too); whether a file is critical does not depend on letter case. And the
// file a path names, letter case folded as Windows folds it, is worked out alike by the engine
// and by a model of its own: for a path and its upper-case spelling, and for two paths given
// apart by a TAB.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/text.h"
#include "file_list_rules.h"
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

// A spelling of a file's key as a path: characters as UTF-8 (ASCII letters upper-cased, "/" as
// "\"), and each byte that was not UTF-8 as itself. It names the file the key names.
std::string spelled(const std::u32string& key) {
  std::string path;
  for (const char32_t unit : key) {
    if (unit >= 0x110000) {
      path += static_cast<char>(unit - 0x110000);
    } else if (unit < 0x80) {
      const bool lower = unit >= 'a' && unit <= 'z';
      path += unit == U'/' ? '\\' : static_cast<char>(lower ? unit - 'a' + 'A' : unit);
    } else if (unit < 0x800) {
      path += static_cast<char>(0xC0 | (unit >> 6));
      path += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      path += static_cast<char>(0xE0 | (unit >> 12));
      path += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      path += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      path += static_cast<char>(0xF0 | (unit >> 18));
      path += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      path += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      path += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return path;
}

void require_one_file_alike(const std::string& a, const std::string& b) {
  using quor::fuzz::require;
  const bool same = quor::patch::ManifestPathKeyEqual{}(a, b);
  require(same == (quor::fuzz::windows_file_key(a) == quor::fuzz::windows_file_key(b)),
          "the engine and the model agree on whether two paths name one file");
  require(same == quor::patch::ManifestPathKeyEqual{}(b, a), "naming one file is symmetric");
  if (same) {
    require(quor::patch::ManifestPathKeyHash{}(a) == quor::patch::ManifestPathKeyHash{}(b),
            "two paths that name one file hash alike");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quor::fuzz::require;
  const std::string path = quor::fuzz::input_text(data, size);
  const std::set<std::string> critical_maps = {"maps/castle.map"};
  require(quor::patch::is_critical_file(path, critical_maps) ==
              quor::patch::is_critical_file(upper_ascii(path), critical_maps),
          "letter case never decides whether a file is critical");

  const std::string upper = spelled(quor::fuzz::windows_file_key(path));
  require(quor::fuzz::windows_file_key(upper) == quor::fuzz::windows_file_key(path),
          "a path spelled in upper case names the same file");
  require_one_file_alike(path, upper);
  require(quor::patch::ManifestPathKeyEqual{}(path, upper),
          "a path and its upper-case spelling name one file");
  const std::size_t tab = path.find('\t');
  if (tab != std::string::npos) require_one_file_alike(path.substr(0, tab), path.substr(tab + 1));

  if (!quor::patch::is_safe_manifest_path(path)) return 0;
  require(!path.empty() && path.size() <= 240, "a safe path has 1 to 240 bytes");
  require(path.find(':') == std::string::npos && path.find('\0') == std::string::npos,
          "a safe path has no drive, stream or NUL");
  require(stays_inside_client_dir(path), "a safe path names something inside the client folder");
  return 0;
}
