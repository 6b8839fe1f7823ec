#pragma once
// Launchers keep the manifest and verification index of the release they last installed. Each
// release offers its two lists as zstd deltas against the lists of the older releases the tree
// keeps, so a launcher on one of them downloads what changed in the lists, not the lists again.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "release_history.h"
#include "zstd_writer.h"

namespace quor::publish {

// The plain texts of one list (the manifest or the verification index) of older releases, each
// once.
struct OlderTexts {
  std::vector<std::string> manifests;
  std::vector<std::string> indexes;
};

// The lists of `older` as the tree holds them: each record's plain manifest and its compressed
// index, decompressed. A list the tree no longer holds, or holds damaged, is passed over: no
// launcher can then be offered a delta from it, and nothing else changes.
OlderTexts older_texts(const std::string& out_dir, const std::vector<ReleaseRecord>& older);

// One delta of a list, named by its own content.
struct DocumentDelta {
  std::string from;  // SHA-256 of the older plain text it applies to
  std::string path;  // tree path: docs/deltas/<sha256>.zst
  std::string bytes;
  std::string sha256;  // of `bytes`
};

// A delta is offered only when it is at most this share of the whole compressed list: a larger
// one saves a launcher little and costs the tree its bytes for every older release kept.
inline constexpr std::uint64_t kDeltaShareDivisor = 2;

// `text` as a delta against each of `older` that differs from it, where the delta is at most
// 1 / kDeltaShareDivisor of `whole_size` (the bytes of the whole compressed list).
std::vector<DocumentDelta> document_deltas(const std::string& text,
                                           const std::vector<std::string>& older,
                                           std::uint64_t whole_size, ZstdCompressor& compressor);

// The release member that names them: [{"from", "url", "size", "sha256"}...].
Json delta_member(const std::vector<DocumentDelta>& deltas);

// The first `keep` - 1 releases of `in_tree` (newest first): those the build keeps beside the one
// it publishes.
std::vector<ReleaseRecord> kept_beside_new(const std::vector<ReleaseRecord>& in_tree,
                                           std::uint64_t keep);

}  // namespace quor::publish
