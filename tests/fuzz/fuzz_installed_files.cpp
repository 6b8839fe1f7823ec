// The record of installed files (.quor_installed), which anyone who may write the client folder
// can replace: read whole or refused whole, the same in blocks of any size as at once, never a
// path that breaks the path rule or names the launcher's own entries, and what a run writes from
// a reading reads back as the same files.
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "patch/installed_files.h"
#include "patch/path_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quor::fuzz::require;
  using quor::patch::InstalledFile;
  const std::string text = quor::fuzz::input_text(data, size);
  std::vector<InstalledFile> files;
  const bool record = quor::patch::installed_files_from_text(text, files);
  // The block size comes from the input's first byte, so every size meets every text.
  const std::size_t block = 1 + (size > 0 ? data[0] % 97 : 0);
  std::vector<InstalledFile> in_blocks;
  require(quor::patch::installed_files_from_text(text, in_blocks, block) == record,
          "blocks of any size read a record as it is read at once");
  require(in_blocks.size() == files.size(), "blocks of any size read the same files");
  for (std::size_t i = 0; i < files.size(); ++i) {
    require(in_blocks[i].path == files[i].path && in_blocks[i].size == files[i].size &&
                in_blocks[i].sha256 == files[i].sha256,
            "blocks of any size read the same files");
  }
  if (!record) {
    require(files.empty(), "a refused record names no file");
    return 0;
  }
  for (const InstalledFile& file : files) {
    require(quor::patch::is_safe_manifest_path(file.path) &&
                !quor::patch::is_reserved_client_path(file.path),
            "every file read is one a release could list");
  }
  std::vector<InstalledFile> reread;
  require(quor::patch::installed_files_from_text(quor::patch::installed_files_text("d", files),
                                                 reread),
          "a written record reads back");
  require(reread.size() == files.size(), "a written record names the same files");
  for (std::size_t i = 0; i < files.size(); ++i) {
    require(reread[i].path == files[i].path && reread[i].size == files[i].size &&
                reread[i].sha256 == files[i].sha256,
            "a written record names the same files");
  }
  return 0;
}
