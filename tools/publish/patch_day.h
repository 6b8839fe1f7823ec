#pragma once
// What players pay on patch day: the chunk bytes a launcher whose client holds an earlier release
// downloads to bring it to the new one. Counted the way the launcher's repair looks for chunks
// before it downloads any:
//  - a file the new release lists at the same path with the same digest is intact: nothing to
//    download, and every chunk it holds is found in it; so is a player's file that is there
//    already, which is never checked (only its chunks count when its bytes are the new ones);
//  - every other listed file is rebuilt from its chunks, each distinct chunk once however many
//    files and places use it;
//  - with content-defined chunks the old bytes of every file rebuilt, and of every file the new
//    release no longer lists (a file renamed or moved), are cut as the new release cuts, and each
//    piece that is a needed chunk is found -- across files, wherever it lies;
//  - with fixed chunks only a rebuilt file of two chunks or more gives old bytes, and only at the
//    same offset in the same file.
// What is left is downloaded: its compressed sizes are what the web server sends of chunks/.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "published_manifest.h"

namespace quor::publish {

struct PatchDayCost {
  std::uint64_t files_rebuilt = 0;
  std::uint64_t chunks = 0;  // distinct chunk objects downloaded
  std::uint64_t bytes = 0;   // their compressed sizes
  // False when old bytes were needed from a chunk object `old_tree` no longer holds intact (a
  // release cut otherwise than the new one): what they would have given is counted as downloaded.
  bool exact = true;
};

// The cost for a launcher whose client is exactly `installed` (a release of the tree `old_tree`,
// whose chunk objects give its old bytes where the two releases cut otherwise) to install
// `release`.
PatchDayCost patch_day_cost(const ListedRelease& installed, const ListedRelease& release,
                            const std::string& old_tree);

// For the same launcher, each file of `release` it rebuilds, by path: the compressed bytes of the
// file's chunks it downloads (each distinct chunk of the file once, less those found in the bytes
// it has). A chunk that another rebuilt file needs as well counts for each of them.
std::unordered_map<std::string, std::uint64_t> chunk_bytes_by_file(
    const ListedRelease& installed, const ListedRelease& release, const std::string& old_tree);

}  // namespace quor::publish
