#pragma once
// Deltas from the previous release. For each file the new release lists at a path where the
// release it follows listed other bytes, the publisher makes one zstd frame that rebuilds the new
// file with the old one as its reference prefix (what `zstd --patch-from=<old>` makes: long-
// distance matching, a window over the old file), and offers it in the manifest when it is
// markedly smaller than the chunks a launcher holding the old file downloads for that file:
//
//   delta <= 7/8 of those chunk bytes, and at least kMinDeltaSaving (4 KiB) fewer.
//
// Both bounds weigh what a delta costs: the bytes it adds to every download of the manifest (some
// 120 compressed bytes) and to the tree, and the chance that a launcher cannot use it.
//
// A renamed file gets none: its old bytes are found by the launcher's reuse of old bytes wherever
// they lie, and a delta names the bytes it applies to by their digest, at the same path.
//
// Bounds: files of 1 byte to 2 GiB (old and new; the window is at most 2^31 bytes), delta objects
// of at most 64 MiB (what the launcher holds while it applies one), one file at a time. Neither
// file is read into memory: the new one and the old one are mapped; the old one is read from
// --previous-client when it holds exactly the old bytes, else rebuilt from the previous release's
// chunk objects into a scratch file of the tree. The level falls as files grow (delta_level), so
// the time stays within some seconds per 100 MiB.
//
// Objects are named by their content, "deltas/<first 2 hex>/<sha256>.zst", written only when the
// tree lacks them and never deleted by a build: launchers of the previous release fetch them.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "chunk_publisher.h"
#include "publish.h"

namespace quor::publish {

inline constexpr std::uint64_t kMinDeltaSaving = 4096;
inline constexpr const char* kDeltaFolder = "deltas";

struct DeltaOptions {
  std::string previous_tree;    // the tree whose served release this build follows; empty: none
  std::string previous_client;  // a folder holding that release's files; empty: none
  std::string out_dir;
};

struct DeltaStats {
  std::uint64_t changed = 0;          // files at the same path with other bytes
  std::uint64_t offered = 0;          // deltas the manifest names
  std::uint64_t objects_written = 0;  // of those, objects the tree did not hold yet
  std::uint64_t delta_bytes = 0;      // the sizes of the deltas offered
  std::uint64_t chunk_bytes = 0;      // what the chunks of the same files cost
  std::uint64_t old_unreadable = 0;   // changed files whose old bytes could not be had
  double seconds = 0;
};

// Tree path of a delta object.
std::string delta_url(const std::string& sha256);

// The zstd level a delta of a new file of `size` bytes is made with: 19 up to 1 MiB, 12 up to
// 16 MiB, 6 up to 128 MiB, 3 beyond.
int delta_level(std::uint64_t size);

// Sets each published file's delta where one is worth it (see above), writing its object into
// options.out_dir. `player_files` is parallel to `published`: a player's file is never replaced,
// so it gets none. `client` is the held client folder the files were published from; a file
// that no longer holds the published bytes throws PublishError. Warnings (a previous release that
// cannot be read) go to `err`.
void publish_file_deltas(const platform::HeldFolder& client, std::vector<PublishedFile>& published,
                         const std::vector<bool>& player_files, const ChunkingChoice& chunking,
                         const DeltaOptions& options, DeltaStats& stats, std::ostream& err);

}  // namespace quor::publish
