#include "patch_day.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "digest.h"
#include "old_file_reader.h"
#include "patch/repair/repair_steps.h"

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

// What a launcher holding `installed` finds before it downloads: the files it rebuilds, and the
// chunks the bytes it has hold.
struct OldBytesFound {
  std::vector<const ListedFile*> rebuilt;
  Digests found;
  bool exact = true;
};

OldBytesFound find_in_old_bytes(const ListedRelease& installed, const ListedRelease& release,
                                const std::string& old_tree) {
  std::unordered_map<std::string, const ListedFile*> old_by_path;
  for (const ListedFile& file : installed.files) old_by_path.emplace(file.path, &file);
  std::unordered_set<std::string> listed;
  OldBytesFound result;
  Digests& found = result.found;
  std::vector<const ListedFile*>& rebuilt = result.rebuilt;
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
  bool needed = false;
  for (const ListedFile* file : rebuilt) needed = needed || !file->chunks.empty();
  if (!needed) return result;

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
      result.exact = cut_old_bytes(*old, installed, release, old_tree, found) && result.exact;
    }
  } else {
    for (const ListedFile* file : rebuilt) {
      const auto old = old_by_path.find(file->path);
      if (file->chunks.size() < 2 || old == old_by_path.end()) continue;
      result.exact = same_offset_chunks(*file, *old->second, old_tree, found) && result.exact;
    }
  }
  return result;
}

}  // namespace

PatchDayCost patch_day_cost(const ListedRelease& installed, const ListedRelease& release,
                            const std::string& old_tree) {
  const OldBytesFound old = find_in_old_bytes(installed, release, old_tree);
  PatchDayCost cost;
  cost.files_rebuilt = old.rebuilt.size();
  cost.exact = old.exact;
  std::unordered_map<std::string, std::uint64_t> needed;  // digest -> compressed size
  for (const ListedFile* file : old.rebuilt) {
    for (const ListedChunk& chunk : file->chunks) needed[chunk.sha256] = chunk.zst_size;
  }
  for (const auto& [digest, zst_size] : needed) {
    if (old.found.count(digest) != 0) continue;
    ++cost.chunks;
    cost.bytes += zst_size;
  }
  return cost;
}

std::unordered_map<std::string, std::uint64_t> chunk_bytes_by_file(
    const ListedRelease& installed, const ListedRelease& release, const std::string& old_tree) {
  const OldBytesFound old = find_in_old_bytes(installed, release, old_tree);
  std::unordered_map<std::string, std::uint64_t> bytes;
  for (const ListedFile* file : old.rebuilt) {
    Digests counted;
    std::uint64_t& total = bytes[file->path];
    for (const ListedChunk& chunk : file->chunks) {
      if (old.found.count(chunk.sha256) == 0 && counted.insert(chunk.sha256).second) {
        total += chunk.zst_size;
      }
    }
  }
  return bytes;
}

}  // namespace quor::publish
