#pragma once
// Cuts client files into chunks, compresses each distinct chunk once and stores it in the service
// tree under a name derived from its content.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_scan.h"
#include "publish.h"

namespace quor::publish {

struct ChunkRecord {
  std::string sha256;      // of the raw bytes; also the chunk's name
  std::string zst_sha256;  // of the stored object
  std::uint64_t raw_size = 0;
  std::uint64_t zst_size = 0;
  std::string url;         // "chunks/<first 2 hex>/<sha256>.zst", relative to the tree
};

// A delta object that rebuilds a file from the bytes the previous release listed at its path
// (file_deltas.h); the manifest names it in the file's member "delta".
struct DeltaRecord {
  std::string from;  // digest of the old file
  std::uint64_t from_size = 0;
  std::string sha256;  // of the object
  std::uint64_t size = 0;
  std::string url;     // "deltas/<first 2 hex>/<sha256>.zst", relative to the tree
};

struct PublishedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<ChunkRecord> chunks;  // in file order; their raw bytes concatenate to the file
  std::optional<DeltaRecord> delta;
};

struct ChunkStats {
  std::uint64_t distinct_chunks = 0;
  std::uint64_t objects_written = 0;  // the others were already in the tree and stay as they are
  std::uint64_t written_bytes = 0;    // the compressed bytes of the objects written
  std::uint64_t raw_bytes = 0;
  std::uint64_t stored_bytes = 0;
};

// Streams every file (one chunk in memory per compression thread, two threads) and writes the
// chunk objects below `out_dir`. Each file is opened once, relative to the held folder `client`
// and never through a link, and published as the file opened: its size, digest and chunks are
// all read through that one handle. Objects are only ever added: one that is already there and
// decompresses to its chunk is neither rewritten nor deleted, so a rebuild in place leaves every
// object an earlier release names as it was. Throws PublishError naming the file on a read error,
// when anything but a plain file has taken its place, or when it changes while it is read.
// Without `write_objects` (a dry run) nothing is written: the objects that would be are only
// compressed and counted.
std::vector<PublishedFile> publish_chunks(const platform::HeldFolder& client,
                                          const std::vector<ClientFile>& files,
                                          const std::string& out_dir,
                                          const ChunkingChoice& chunking,
                                          int level, ChunkStats& stats,
                                          bool write_objects = true);

// Relative address of a chunk object in the tree.
std::string chunk_url(const std::string& raw_sha256);

}  // namespace quor::publish
