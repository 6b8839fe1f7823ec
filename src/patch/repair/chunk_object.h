#pragma once
// A chunk as the manifest lists it and as the service serves it: the rules a repair holds every
// file's chunk list and every downloaded chunk object to, for the repair stage and for the
// operator's check of a whole tree (quor_publish verify), which must judge them alike.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "patch/verify/file_list.h"

namespace quor::patch {

inline constexpr std::uint64_t kMaxChunkRawSize = 64ull * 1024 * 1024;

// One element of a manifest's chunk list, each member read with its default; a member of another
// JSON type raises the library's type error.
ChunkRef read_chunk_ref(const Json& element);

// The chunk list of the manifest element `element` for the listed file `path`, whose verification
// list gives it `listed_size` bytes. Empty on success; else the failure: "Invalid chunks array
// for <path>", "Chunk exceeds 64MB safety cap: <path>" or "Chunk sizes do not add up to the
// listed size: <path>" (the chunks must add up to both `listed_size` and the element's own size).
std::string read_file_chunks(const Json& element, const std::string& path,
                             std::uint64_t listed_size, std::vector<ChunkRef>& chunks);

// Largest compressed object accepted for a chunk: its zst_size when listed, else zstd's
// worst-case bound for `raw_size` bytes.
std::uint64_t chunk_body_limit(const ChunkRef& chunk);

// What an object received for a chunk holds.
enum class ChunkObjectVerdict {
  intact,              // it decompresses to raw_size bytes whose digest is sha256
  undecodable,         // not a zstd object of exactly raw_size bytes
  other_bytes,         // raw_size bytes, but not the chunk's
  compressed_differs,  // not intact, and not the object whose digest zst_sha256 lists either
};

// Decompresses `compressed` into the first raw_size bytes of `raw` (which only grows, as
// zstd_decompress_into says) and checks them. The compressed digest is only computed for an
// object that is not intact, to tell a damaged download from a listing whose digests disagree.
// Throws std::bad_alloc when the buffer cannot be had, which is no verdict on the object.
ChunkObjectVerdict check_chunk_object(const ChunkRef& chunk, std::string_view compressed,
                                      std::string& raw);

}  // namespace quor::patch
