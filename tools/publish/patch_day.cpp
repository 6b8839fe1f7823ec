#include "patch_day.h"

#include <zstd.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "chunk_publisher.h"
#include "digest.h"
#include "patch/repair/repair_steps.h"
#include "patch/zstd_codec.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

using Digests = std::unordered_set<std::string>;

// The launcher reads no larger chunk out of a file it has.
bool reusable(const ListedChunk& chunk) {
  return chunk.raw_size != 0 && chunk.raw_size <= patch::kMaxReusedChunkSize;
}

bool same_content_cutting(const ListedRelease& a, const ListedRelease& b) {
  return a.content_chunks && b.content_chunks &&
         a.content_chunks->min_size == b.content_chunks->min_size &&
         a.content_chunks->avg_size == b.content_chunks->avg_size &&
         a.content_chunks->max_size == b.content_chunks->max_size;
}

// The bytes of a file an earlier release lists, read back from its chunk objects one at a time;
// a read fails at the first object that is missing or does not decompress to its chunk.
class OldFileReader {
 public:
  OldFileReader(const std::string& tree, const ListedFile& file) : tree_(tree), file_(file) {}

  // Up to `length` bytes; 0 at the end of the file, -1 when an object failed.
  long long read(char* into, std::size_t length) {
    std::size_t given = 0;
    while (given < length) {
      if (at_ == raw_.size() && !next_chunk()) break;
      const std::size_t n = std::min(length - given, raw_.size() - at_);
      std::copy_n(raw_.data() + at_, n, into + given);
      at_ += n;
      given += n;
    }
    if (given == 0 && failed_) return -1;
    return static_cast<long long>(given);
  }

  bool failed() const { return failed_; }

 private:
  bool next_chunk() {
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

  const std::string& tree_;
  const ListedFile& file_;
  std::size_t next_ = 0;
  std::string raw_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Every chunk of the new cutting that the old bytes of `old` hold. Returns false when they could
// not all be read.
bool cut_old_bytes(const ListedFile& old, const ListedRelease& installed,
                   const ListedRelease& release, const std::string& old_tree, Digests& found) {
  if (same_content_cutting(installed, release)) {
    for (const ListedChunk& chunk : old.chunks) found.insert(chunk.sha256);
    return true;
  }
  OldFileReader reader(old_tree, old);
  patch::cut_stream([&](char* into, std::size_t n) { return reader.read(into, n); },
                    *release.content_chunks,
                    [&](std::string_view piece) { found.insert(sha256_hex(piece)); });
  return !reader.failed();
}

// The chunks of `file` (fixed chunks, two or more) that its old bytes `old` hold at the same
// offsets, up to the first chunk the launcher would not read there. Returns false when old bytes
// were needed and could not all be read.
bool same_offset_chunks(const ListedFile& file, const ListedFile& old,
                        const std::string& old_tree, Digests& found) {
  std::map<std::uint64_t, const ListedChunk*> old_at;
  std::uint64_t offset = 0;
  for (const ListedChunk& chunk : old.chunks) {
    old_at.emplace(offset, &chunk);
    offset += chunk.raw_size;
  }
  // The slots the launcher reads: each starts where the one before ended, until one is empty,
  // too large to hold, or reaches past the old end.
  std::vector<const ListedChunk*> slots;
  bool aligned = true;
  offset = 0;
  for (const ListedChunk& chunk : file.chunks) {
    if (!reusable(chunk) || offset + chunk.raw_size > old.size) break;
    const auto there = old_at.find(offset);
    aligned = aligned && there != old_at.end() && there->second->raw_size == chunk.raw_size;
    if (aligned && there->second->sha256 == chunk.sha256) found.insert(chunk.sha256);
    slots.push_back(&chunk);
    offset += chunk.raw_size;
  }
  if (aligned) return true;
  // The old release was cut elsewhere: its bytes at these offsets, read back.
  OldFileReader reader(old_tree, old);
  std::string bytes;
  for (const ListedChunk* chunk : slots) {
    bytes.resize(chunk->raw_size);
    if (reader.read(bytes.data(), bytes.size()) != static_cast<long long>(bytes.size())) {
      return false;
    }
    if (sha256_hex(bytes) == chunk->sha256) found.insert(chunk->sha256);
  }
  return true;
}

}  // namespace

PatchDayCost patch_day_cost(const ListedRelease& installed, const ListedRelease& release,
                            const std::string& old_tree) {
  std::unordered_map<std::string, const ListedFile*> old_by_path;
  for (const ListedFile& file : installed.files) old_by_path.emplace(file.path, &file);
  std::unordered_set<std::string> listed;
  Digests found;
  std::vector<const ListedFile*> rebuilt;
  for (const ListedFile& file : release.files) {
    listed.insert(file.path);
    const auto old = old_by_path.find(file.path);
    const bool there = old != old_by_path.end();
    const bool same = there && old->second->size == file.size && old->second->sha256 == file.sha256;
    if (same) {
      for (const ListedChunk& chunk : file.chunks) {
        if (reusable(chunk)) found.insert(chunk.sha256);
      }
    }
    if (same || (there && file.player_file)) continue;
    rebuilt.push_back(&file);
  }

  PatchDayCost cost;
  cost.files_rebuilt = rebuilt.size();
  std::unordered_map<std::string, std::uint64_t> needed;  // digest -> compressed size
  for (const ListedFile* file : rebuilt) {
    for (const ListedChunk& chunk : file->chunks) needed[chunk.sha256] = chunk.zst_size;
  }
  if (needed.empty()) return cost;

  if (release.content_chunks) {
    std::vector<const ListedFile*> seeds;
    for (const ListedFile* file : rebuilt) {
      const auto old = old_by_path.find(file->path);
      if (old != old_by_path.end()) seeds.push_back(old->second);
    }
    for (const ListedFile& old : installed.files) {
      if (listed.count(old.path) == 0) seeds.push_back(&old);
    }
    for (const ListedFile* old : seeds) {
      cost.exact = cut_old_bytes(*old, installed, release, old_tree, found) && cost.exact;
    }
  } else {
    for (const ListedFile* file : rebuilt) {
      const auto old = old_by_path.find(file->path);
      if (file->chunks.size() < 2 || old == old_by_path.end()) continue;
      cost.exact = same_offset_chunks(*file, *old->second, old_tree, found) && cost.exact;
    }
  }
  for (const auto& [digest, zst_size] : needed) {
    if (found.count(digest) != 0) continue;
    ++cost.chunks;
    cost.bytes += zst_size;
  }
  return cost;
}

}  // namespace quor::publish
