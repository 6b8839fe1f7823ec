#include "file_list_rules.h"

#include "common/text.h"
#include "harness.h"
#include "patch/path_rules.h"

namespace quor::fuzz {

void require_sound_file_list(const std::vector<patch::FileEntry>& entries, std::uint64_t total,
                             const std::string& client_dir) {
  std::uint64_t sum = 0;
  for (const patch::FileEntry& entry : entries) {
    require(patch::is_safe_manifest_path(entry.path), "every listed path is safe");
    require(entry.full_path == join_client_path(client_dir, entry.path),
            "the full path is the path inside the client folder");
    sum += entry.size;
  }
  require(sum == total, "the total is the sum of the sizes");
}

}  // namespace quor::fuzz
