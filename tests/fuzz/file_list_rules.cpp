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

}  // namespace

void require_sound_file_list(const std::vector<patch::FileEntry>& entries, std::uint64_t total,
                             const std::string& client_dir) {
  std::uint64_t sum = 0;
  std::set<std::string> files;
  for (const patch::FileEntry& entry : entries) {
    require(patch::is_safe_manifest_path(entry.path), "every listed path is safe");
    require(files.insert(file_named(entry.path)).second, "no two listed paths name one file");
    require(entry.full_path == join_client_path(client_dir, entry.path),
            "the full path is the path inside the client folder");
    sum += entry.size;
  }
  require(sum == total, "the total is the sum of the sizes");
}

}  // namespace quor::fuzz
