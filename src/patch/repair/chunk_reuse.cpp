#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "patch/repair/repair_steps.h"
#include "patch/sha256.h"
#include "patch/repair/staging_files.h"
#include "patch/worker_group.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// Old content is reused only where a chunk sits at the same offset in the old file as in the new
// one; reading stops at the first chunk that is empty, too large to hold, or past the old end, and
// so never goes past the listed size.
void reuse_from_file(const RepairPlan& plan, std::size_t index, platform::FolderTree& folders,
                     StagingFiles* staging, std::vector<std::uint8_t>& obtained,
                     std::uint64_t& saved_bytes) {
  const FilePlan& file = plan.files[index];
  // Slots kept from an interrupted run are in place and counted as saved already; those the
  // loop below fills from another file's old content are still counted where this file had them.
  const std::vector<std::uint8_t> kept = staging != nullptr
                                             ? written_slots(*staging, index)
                                             : std::vector<std::uint8_t>(file.chunks.size(), 0);
  platform::FileReader reader;
  if (file.chunks.size() < 2 || folders.open(file.path, reader) != platform::ReadFailure::none) {
    return;
  }
  std::uint64_t offset = 0;
  std::string bytes;
  for (std::size_t slot = 0; slot < file.chunks.size(); ++slot) {
    const ChunkRef& chunk = file.chunks[slot];
    const std::uint64_t n = chunk.raw_size;
    if (n == 0 || n > kMaxReusedChunkSize) return;
    const std::uint64_t at = offset;
    offset += n;
    if (kept[slot]) continue;
    bytes.resize(n);
    if (reader.read_at(at, bytes.data(), n) != static_cast<long long>(n)) return;
    if (sha256_hex(bytes.data(), n) != chunk.sha256) continue;
    saved_bytes += n;
    const std::size_t planned = plan.chunk_index.at(chunk.sha256);
    if (obtained[planned]) continue;
    obtained[planned] = 1;
    if (staging != nullptr) write_chunk_places(*staging, plan.chunks[planned], bytes);
  }
}

// What the threads that cut old bytes share: the planned chunks found so far.
struct FoundPieces {
  std::mutex mutex;
  std::vector<std::uint8_t>& obtained;
  std::uint64_t& saved_bytes;
};

// Takes a piece of old bytes when it is a chunk the repair needs and nobody found it yet.
void take_piece(const RepairPlan& plan, StagingFiles* staging, FoundPieces& found,
                std::string_view piece) {
  const auto planned = plan.chunk_index.find(sha256_hex(piece.data(), piece.size()));
  if (planned == plan.chunk_index.end()) return;
  const PlannedChunk& chunk = plan.chunks[planned->second];
  {
    const std::lock_guard<std::mutex> lock(found.mutex);
    if (found.obtained[planned->second]) return;
    found.obtained[planned->second] = 1;
    found.saved_bytes += piece.size() * chunk.places.size();
  }
  if (staging != nullptr) write_chunk_places(*staging, chunk, piece);
}

// Reads a file once from its start to its end, or to the size the release or the record gave it
// (a file made huge, or one without end, stops there), and cuts it as the release cut its files.
// A file that cannot be read gives what was read so far.
void cut_old_file(RunState& run, platform::FolderTree& folders, const OldFile& old,
                  const ChunkingParameters& sizes, const RepairPlan& plan, StagingFiles* staging,
                  FoundPieces& found) {
  platform::FileReader reader;
  if (folders.open(old.path, reader) != platform::ReadFailure::none) return;
  std::uint64_t offset = 0;
  cut_stream(
      [&](char* into, std::size_t length) -> long long {
        // Fewer bytes than asked for are the end to the cutter.
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, old.size - offset));
        if (wanted == 0) return 0;
        const long long got = reader.read_at(offset, into, wanted);
        if (got > 0) offset += static_cast<std::uint64_t>(got);
        return got;
      },
      sizes, [&](std::string_view piece) { take_piece(plan, staging, found, piece); },
      run.params.cancel);
}

// Every file being rebuilt gives its old bytes, and so does every file installed before that the
// release no longer lists (a file renamed or moved is found whole there), a few files at a time;
// the more threads, the more largest chunks are held at once.
void reuse_content_chunks(RunState& run, const platform::HeldFolder& client,
                          const RepairPlan& plan, StagingFiles* staging,
                          std::vector<std::uint8_t>& obtained, std::uint64_t& saved_bytes) {
  const ChunkingParameters& sizes = *plan.content_chunks;
  const std::vector<OldFile>& seeds = plan.seeds;
  FoundPieces found{{}, obtained, saved_bytes};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto body = [&] {
    platform::FolderTree folders(client);
    for (std::size_t i = next++; i < seeds.size() && !stop; i = next++) {
      cut_old_file(run, folders, seeds[i], sizes, plan, staging, found);
    }
  };
  const int threads = static_cast<int>(std::min<std::size_t>(
      {seeds.size(), sizes.max_size > kMaxReusedChunkSize ? 1u : 4u,
       std::max(1u, std::thread::hardware_concurrency())}));
  WorkerGroup group;
  group.start(threads, body, stop);
  group.join();
}

}  // namespace

void reuse_old_chunks(RunState& run, const platform::HeldFolder& client, const RepairPlan& plan,
                      StagingFiles* staging, std::vector<std::uint8_t>& obtained,
                      std::uint64_t& saved_bytes) {
  if (plan.content_chunks) {
    reuse_content_chunks(run, client, plan, staging, obtained, saved_bytes);
    return;
  }
  platform::FolderTree folders(client);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (cancel_requested(run)) return;
    reuse_from_file(plan, i, folders, staging, obtained, saved_bytes);
  }
}

}  // namespace quor::patch
