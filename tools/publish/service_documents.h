#pragma once
// The documents of the service tree, as bytes ready to be signed and written.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chunk_publisher.h"
#include "publish.h"

namespace quor::publish {

struct PreviousFile {
  std::uint64_t size = 0;
  std::string sha256;
  std::string v;
};

// The manifest of the earlier tree `dir`: the one its release.json names, or `dir`/manifest.json
// when there is no release.json. A channel's release.json lies in a folder of its own and names
// documents of the tree: `documents` is then that tree (empty: `dir`). Throws PublishError for
// an absolute manifest address.
std::string previous_manifest_path(const std::string& dir, const std::string& documents = "");

// path -> entry, from the manifest of an earlier tree `dir` (`documents` as above). Throws
// PublishError.
std::map<std::string, PreviousFile> read_previous_manifest(const std::string& dir,
                                                           const std::string& documents = "");

// The `v` of each file: the previous one for a file whose path, size and digest are unchanged,
// else `game_version`.
std::vector<std::string> file_versions(const std::vector<PublishedFile>& files,
                                       const std::map<std::string, PreviousFile>& previous,
                                       const std::string& game_version);

// Whether each file is the player's once installed (is_player_path).
std::vector<bool> player_file_marks(const std::vector<PublishedFile>& files,
                                    const std::vector<std::string>& named);

// Compact JSON with sorted keys; `critical_maps` is left out when empty. Files cut where their
// content says are described by a member "chunking" naming the method and its sizes, so that a
// launcher can cut the bytes it has the same way. A player's file carries "player_file": true,
// a member older launchers pass over; so does a file's "delta" from the previous release.
std::string manifest_json(const std::vector<PublishedFile>& files,
                          const std::vector<std::string>& versions,
                          const std::vector<bool>& player_files,
                          const std::vector<std::string>& critical_maps,
                          const ChunkingChoice& chunking);

// One "path\tsize\tsha256\tv\tcritical\n" line per file, with a sixth column "1" before the line
// break for a player's file (older launchers take only the fifth column's first character);
// `critical_set` is lower-cased.
std::string verify_index_tsv(const std::vector<PublishedFile>& files,
                             const std::vector<std::string>& versions,
                             const std::vector<bool>& player_files,
                             const std::set<std::string>& critical_set);

// The operator's changelog file exactly as written, after checking that it is a JSON object; or,
// without one, a single entry announcing `game_version`.
std::string changelog_json(const std::string& changelog_file, const std::string& game_version);

}  // namespace quor::publish
