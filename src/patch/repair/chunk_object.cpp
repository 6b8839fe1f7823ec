#include "patch/repair/chunk_object.h"

#include <zstd.h>

#include "patch/sha256.h"
#include "patch/zstd_codec.h"

namespace quor::patch {

ChunkRef read_chunk_ref(const Json& element) {
  ChunkRef chunk;
  chunk.sha256 = element.value("sha256", std::string());
  chunk.zst_sha256 = element.value("zst_sha256", std::string());
  chunk.raw_size = read_u64(element, "raw_size");
  chunk.zst_size = read_u64(element, "zst_size");
  chunk.url = element.value("url", std::string());
  return chunk;
}

std::string read_file_chunks(const Json& element, const std::string& path,
                             std::uint64_t listed_size, std::vector<ChunkRef>& chunks) {
  chunks.clear();
  const auto listed = element.find("chunks");
  if (listed == element.end() || !listed->is_array()) return "Invalid chunks array for " + path;
  std::uint64_t total = 0;
  for (const Json& chunk_element : *listed) {
    ChunkRef chunk = read_chunk_ref(chunk_element);
    if (chunk.raw_size > kMaxChunkRawSize) return "Chunk exceeds 64MB safety cap: " + path;
    total += chunk.raw_size;  // at most 2^26 per chunk, far fewer than 2^38 chunks: no overflow
    chunks.push_back(std::move(chunk));
  }
  // A staging file is made as large as its chunks say, and the next run checks the size the
  // verification list says: chunks that add up to more would fill the disk with a few small
  // objects repeated before the final digest check refuses them, and chunks that add up to
  // another size would be installed and found damaged on every run. The manifest's own size
  // must agree as well, whichever document the verification list came from.
  if (total != listed_size || total != read_u64(element, "size")) {
    return "Chunk sizes do not add up to the listed size: " + path;
  }
  return {};
}

std::uint64_t chunk_body_limit(const ChunkRef& chunk) {
  if (chunk.zst_size != 0) return chunk.zst_size;
  return ZSTD_compressBound(static_cast<std::size_t>(chunk.raw_size)) + 1024;
}

ChunkObjectVerdict check_chunk_object(const ChunkRef& chunk, std::string_view compressed,
                                      std::string& raw) {
  const auto not_intact = [&](ChunkObjectVerdict verdict) {
    if (!chunk.zst_sha256.empty() &&
        sha256_hex(compressed.data(), compressed.size()) != chunk.zst_sha256) {
      return ChunkObjectVerdict::compressed_differs;
    }
    return verdict;
  };
  if (!zstd_decompress_into(compressed, chunk.raw_size, raw)) {
    return not_intact(ChunkObjectVerdict::undecodable);
  }
  if (sha256_hex(raw.data(), static_cast<std::size_t>(chunk.raw_size)) != chunk.sha256) {
    return not_intact(ChunkObjectVerdict::other_bytes);
  }
  return ChunkObjectVerdict::intact;
}

}  // namespace quor::patch
