#pragma once
// The objects of a release -- every chunk it lists and the launcher executables it offers --
// fetched and checked as a launcher checks them, many at once: a bounded number of threads, each
// keeping one object and its decompressed bytes, and all of them together no more than a fixed
// memory budget, however large the objects or the tree.
#include <cstdint>
#include <string>
#include <vector>

#include "patch/verify/file_list.h"
#include "tree_source.h"
#include "verify_report.h"

namespace quor::publish {

struct ObjectToCheck {
  // A chunk (checked as the launcher's chunk workers check it, and against its listed compressed
  // digest as well), or a whole object whose SHA-256 is `sha256` (a launcher executable).
  bool is_chunk = true;
  patch::ChunkRef chunk;
  std::string label;    // what a fault calls it: "chunk", "launcher (Linux)"
  std::string address;  // as the release writes it
  std::string sha256;   // whole objects only
  // A delta object (file_delta.h) is also one zstd frame of its file's size, this; 0: no delta.
  std::uint64_t delta_file_size = 0;
  // When not empty, an object that is not there is this warning rather than a fault.
  std::string missing_warning;
  FetchRule rule;
};

struct ObjectTotals {
  std::uint64_t checked = 0;          // objects fetched and found as listed
  std::uint64_t fetched_bytes = 0;    // bytes of every object obtained
  std::uint64_t not_checked = 0;      // left when the source stopped answering
};

// Fetches and checks every object of `objects` from `source`, reporting each fault on `report`
// (and the progress line) from the calling thread, which the workers never touch.
ObjectTotals check_objects(const TreeSource& source, const std::vector<ObjectToCheck>& objects,
                           VerifyReport& report);

// How a launcher fetches a chunk of the manifest: 15 s, at most chunk_body_limit bytes.
FetchRule chunk_fetch_rule(const patch::ChunkRef& chunk);

}  // namespace quor::publish
