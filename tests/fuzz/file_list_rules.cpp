#include "file_list_rules.h"

#include <set>

#include "common/text.h"
#include "harness.h"
#include "patch/path_rules.h"

namespace quor::fuzz {
namespace {

// The file a path names where letter case does not count and either separator works, worked out
// here apart from the engine's own table.
std::string file_named(const std::string& path) {
  std::string key = to_lower_ascii(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

// The launcher's own entries at the top of the client folder, spelled out here again.
bool names_launcher_state(const std::string& key) {
  const std::string top = key.substr(0, key.find('/'));
  return top == ".quor_staging" || top == ".quor_version" || top == ".quor_version.tmp";
}

// A folder of the path, with or without its separator, that the list also names as a file.
bool inside_a_listed_file(const std::string& key, const std::set<std::string>& files) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '/') continue;
    if (files.count(key.substr(0, i)) != 0) return true;
    if (i + 1 < key.size() && files.count(key.substr(0, i + 1)) != 0) return true;
  }
  return false;
}

}  // namespace

void require_sound_file_list(const std::vector<patch::FileEntry>& entries, std::uint64_t total,
                             const std::string& client_dir) {
  std::uint64_t sum = 0;
  std::set<std::string> files;
  for (const patch::FileEntry& entry : entries) {
    require(patch::is_safe_manifest_path(entry.path), "every listed path is safe");
    require(!names_launcher_state(file_named(entry.path)),
            "no listed path names the launcher's own state");
    require(files.insert(file_named(entry.path)).second, "no two listed paths name one file");
    require(entry.full_path == join_client_path(client_dir, entry.path),
            "the full path is the path inside the client folder");
    sum += entry.size;
  }
  require(sum == total, "the total is the sum of the sizes");
  for (const std::string& key : files) {
    require(!inside_a_listed_file(key, files), "no listed path lies inside another listed file");
  }
}

}  // namespace quor::fuzz
