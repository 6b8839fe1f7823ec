#pragma once
// `quor_publish prune`: a tree stops growing with every release. Chunk objects and documents that
// no kept release names (kept_releases.h) go, once no release has named them for the grace
// period: a launcher that accepted a release just before it was replaced, perhaps from a CDN's
// cache, is still fetching its chunks for as long as its run lasts.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "publish.h"

namespace quor::publish {

// Three days: longer than any run of a launcher (a first install of a large client over a slow
// line, held back by the player's download limit, over a weekend) and far longer than a CDN may
// keep an old release.json. A run that still outlives it fails on a missing chunk, never on a
// signature, and the next run installs the release served then.
inline constexpr std::uint64_t kDefaultGraceHours = 72;
inline constexpr std::uint64_t kMaxGraceHours = 24 * 3650;

struct PruneOptions {
  std::string out_dir;
  std::uint64_t grace_hours = kDefaultGraceHours;
  // Say what would go and how many bytes; remove nothing, write nothing.
  bool dry_run = false;
  std::chrono::seconds lock_wait = kDefaultLockWaitSeconds;
};

// Removes from options.out_dir the chunk objects and documents (and nothing else: no release, no
// record, no launcher, no file of the operator's, nothing reached through a link) that no kept
// release names and that have been neither named by a release nor written for
// options.grace_hours; holds the tree's lock throughout. Prints what it kept and removed (each
// object in a dry run) to `out`. Throws PublishError, having removed nothing, when what a kept
// release needs cannot be told; also when an object could not be removed (after the others).
void prune_service_tree(const PruneOptions& options, std::ostream& out, std::ostream& err);

}  // namespace quor::publish
