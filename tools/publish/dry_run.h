#pragma once
// `build --dry-run`: what a build would change, before it changes anything players are served.
// The files added, changed, removed and moved (the same bytes under another path) against the
// release the tree serves, the chunk objects it would add, and what launchers pay on patch day:
// the chunk bytes a launcher downloads whose client holds the served release or an older one the
// tree still has the documents of (patch_day.h says how reuse is counted). As text for the
// operator, or as one JSON object for a script.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "chunk_publisher.h"
#include "publish.h"
#include "tree_key.h"

namespace quor::publish {

// What the build knows of the release it would publish, all of it in memory.
struct WouldPublish {
  std::vector<PublishedFile> files;
  std::vector<bool> player_files;  // parallel to `files`
  std::uint64_t serial = 0;
  std::string expires;             // empty: never
  std::string urgent_notice;
  std::string signing_key;
  KeyChange key_change;
  ChunkStats stats;                // objects_written: the objects it would write
};

// Compares `would` with the release followed_place() gives and those its record keeps, and writes
// the report to `out` in the form options.dry_run asks for. Reads only; throws PublishError when
// the served release or its manifest cannot be read.
void report_dry_run(const BuildOptions& options, const WouldPublish& would, std::ostream& out,
                    std::ostream& err);

}  // namespace quor::publish
