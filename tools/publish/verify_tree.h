#pragma once
// `quor_publish verify`: can a launcher install from this tree? It checks what a launcher checks
// on a first install, with the launcher's own readers and rules: the release's signature under
// the key the realm's launchers carry, its serial and expiry; every document it names (the
// changelog, the verification index, the manifest in both forms) and their signatures; that the
// index and the manifest list the same files alike; every chunk object the manifest lists; and
// the launcher executables the release offers. Unlike a launcher it goes on after a fault, so
// that one run names every one of them.
#include <ostream>
#include <string>

namespace quor::publish {

struct VerifyOptions {
  std::string tree;        // a service folder, or
  std::string url;         // the base address launchers are given (http:// or https://)
  std::string public_key;  // 64 hex digits: the release key built into the realm's launchers
  // A progress line on `err` while the objects are checked (for a terminal).
  bool progress_line = false;
  std::string channel;  // empty: the live release, which every launcher not set to a channel takes
};

// The release.json a verify checks, relative to the tree: the one launchers set to the channel
// fetch (release.json for live, channels/<name>/release.json for a channel).
std::string release_address(const VerifyOptions& options);

// Checks the tree and reports on `out`: a line for each part checked, one line per fault and per
// warning, and a summary. Returns 0 when a launcher can install from the tree, 1 when not. Throws
// UsageError for options that are missing or contradict each other, PublishError when the tree
// cannot be reached at all.
int verify_service_tree(const VerifyOptions& options, std::ostream& out, std::ostream& err);

}  // namespace quor::publish
