// Chunks that a file being rebuilt needs and an intact listed file already holds: the manifest
// says where each chunk of an intact file lies, so such a chunk is read from there instead of
// downloaded. Whatever a file is trusted for, a piece is taken only when its bytes match.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "patch/repair/repair_steps.h"
#include "patch/repair/staging_files.h"
#include "patch/sha256.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// Where a missing chunk lies in an intact file.
struct IntactPiece {
  std::size_t planned = 0;  // position in plan.chunks
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

using PiecesByFile = std::unordered_map<std::size_t, std::vector<IntactPiece>>;  // entry -> pieces

// The chunks of an intact file's manifest element that are still missing and not located yet,
// with their offsets; nothing when the chunk list is unusable or does not add up to the file (it
// then describes some other file). Only chunks planned for files being rebuilt were ever checked,
// so a damaged list here is passed over, never an error.
std::vector<IntactPiece> missing_pieces_of(const RepairPlan& plan, const Json& element,
                                           std::uint64_t file_size,
                                           const std::vector<std::uint8_t>& located) {
  std::vector<IntactPiece> found;
  const auto chunks = element.find("chunks");
  if (chunks == element.end() || !chunks->is_array()) return {};
  std::uint64_t offset = 0;
  try {
    for (const Json& element : *chunks) {
      const ChunkRef chunk = read_chunk_ref(element);
      if (chunk.raw_size > kMaxChunkRawSize) return {};
      const auto planned = plan.chunk_index.find(chunk.sha256);
      if (planned != plan.chunk_index.end() && !located[planned->second] && chunk.raw_size != 0 &&
          chunk.raw_size <= kMaxReusedChunkSize) {
        found.push_back({planned->second, offset, chunk.raw_size});
      }
      offset += chunk.raw_size;
    }
  } catch (const Json::exception&) {
    return {};
  }
  if (offset != file_size) return {};
  return found;
}

// The first place in an intact file of every chunk still missing.
PiecesByFile locate_missing_chunks(const RepairPlan& plan, const VerifyOutcome& verified,
                                   const std::vector<std::uint8_t>& obtained) {
  std::unordered_map<std::string, std::size_t> intact;  // path -> entry
  for (std::size_t i = 0; i < verified.entries.size(); ++i) {
    if (!verified.dirty[i]) intact.emplace(verified.entries[i].path, i);
  }
  PiecesByFile pieces;
  const auto files = verified.manifest.find("files");
  if (intact.empty() || files == verified.manifest.end() || !files->is_array()) return pieces;
  std::vector<std::uint8_t> located(obtained);
  for (const Json& element : *files) {
    if (!element.is_object()) continue;
    const auto path = element.find("path");
    if (path == element.end() || !path->is_string()) continue;
    const auto entry = intact.find(path->get<std::string>());
    if (entry == intact.end()) continue;
    const std::size_t index = entry->second;
    intact.erase(entry);  // the first element of a path counts, as when planning
    std::vector<IntactPiece> found =
        missing_pieces_of(plan, element, verified.entries[index].size, located);
    for (IntactPiece& piece : found) {
      // Two places of one chunk in this file: the first one is read.
      if (located[piece.planned]) continue;
      located[piece.planned] = 1;
      pieces[index].push_back(piece);
    }
  }
  return pieces;
}

}  // namespace

void reuse_intact_chunks(RunState& run, const RepairPlan& plan, const VerifyOutcome& verified,
                         StagingFiles* staging, std::vector<std::uint8_t>& obtained,
                         std::uint64_t& saved_bytes) {
  if (std::find(obtained.begin(), obtained.end(), 0) == obtained.end()) return;
  if (!verified.manifest.is_object()) return;
  PiecesByFile pieces = locate_missing_chunks(plan, verified, obtained);
  std::string bytes;
  platform::FolderTree folders(verified.client);
  for (auto& [entry, found] : pieces) {
    if (cancel_requested(run)) return;
    // Every piece lies within the listed size: the read ends there.
    platform::FileReader reader;
    if (folders.open(verified.entries[entry].path, reader) != platform::ReadFailure::none) {
      continue;
    }
    std::sort(found.begin(), found.end(),
              [](const IntactPiece& a, const IntactPiece& b) { return a.offset < b.offset; });
    for (const IntactPiece& piece : found) {
      const PlannedChunk& chunk = plan.chunks[piece.planned];
      bytes.resize(piece.size);
      if (reader.read_at(piece.offset, bytes.data(), piece.size) !=
              static_cast<long long>(piece.size) ||
          sha256_hex(bytes.data(), bytes.size()) != chunk.ref.sha256) {
        continue;
      }
      obtained[piece.planned] = 1;
      saved_bytes += piece.size * chunk.places.size();
      if (staging != nullptr) write_chunk_places(*staging, chunk, bytes);
    }
  }
}

}  // namespace quor::patch
