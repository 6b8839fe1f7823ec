/*
 * Streams a listed file by loading one verified chunk at a time into a buffer that read() drains
 * across chunk borders. A failure is permanent for the reader.
 */
#include "old_file_reader.h"

#include <zstd.h>

#include <algorithm>

#include "chunk_publisher.h"
#include "digest.h"
#include "patch/zstd_codec.h"
#include "tree_io.h"

namespace quor::publish {

long long OldFileReader::read(char* into, std::size_t length) {
  std::size_t given = 0;
  while (given < length) {
    if (at_ == raw_.size() && !next_chunk()) break;
    const std::size_t n = std::min(length - given, raw_.size() - at_);
    std::copy_n(raw_.data() + at_, n, into + given);
    at_ += n;
    given += n;
  }
  // Bytes copied before a failure are handed out first: with 100 good bytes and then a missing
  // object, a read of 150 returns 100 and the next returns -1.
  if (given == 0 && failed_) return -1;
  return static_cast<long long>(given);
}

bool OldFileReader::next_chunk() {
  if (failed_ || next_ == file_.chunks.size()) return false;
  const ListedChunk& chunk = file_.chunks[next_++];
  std::string stored;
  const std::uint64_t bound =
      std::max<std::uint64_t>(chunk.zst_size, ZSTD_compressBound(chunk.raw_size));
  if (!read_file_if_present(tree_ + "/" + chunk_url(chunk.sha256), bound, stored) ||
      !patch::zstd_decompress_exact(stored, chunk.raw_size, raw_) ||
      sha256_hex(raw_) != chunk.sha256) {
    failed_ = true;
    raw_.clear();
    at_ = 0;
    return false;
  }
  at_ = 0;
  return true;
}

}  // namespace quor::publish
