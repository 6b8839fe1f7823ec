#pragma once
// A manifest a tree already serves, read back for a comparison with the release being built:
// which files an earlier release lists, and the chunks each of them is made of. The tree is the
// operator's, but a manifest may be damaged or edited: everything read is checked as a launcher
// would need it, and a manifest that does not hold is refused as a whole.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patch/chunking/content_chunker.h"

namespace quor::publish {

struct ListedChunk {
  std::string sha256;  // of the raw bytes, 64 lower-case hex digits: also its object's name
  std::uint64_t raw_size = 0;
  std::uint64_t zst_size = 0;
};

struct ListedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool player_file = false;
  std::vector<ListedChunk> chunks;  // in file order; their raw sizes add up to `size`
};

struct ListedRelease {
  std::vector<ListedFile> files;
  // How the release cut its files, when by content as launchers know it; fixed chunks otherwise.
  std::optional<patch::ChunkingParameters> content_chunks;
};

// Reads the manifest `bytes`; `name` is what messages call it. Throws PublishError naming it and
// the first thing wrong: not a JSON object with a files array, a file without a path, size or
// digest of its form, or chunks that are not of their form or do not add up to the file's size.
ListedRelease parse_listed_release(const std::string& bytes, const std::string& name);

}  // namespace quor::publish
