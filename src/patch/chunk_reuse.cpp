#include "patch/repair_steps.h"
#include "patch/sha256.h"
#include "patch/staging_files.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// Old content is reused only where a chunk sits at the same offset in the old file as in the new
// one; reading stops at the first chunk that is empty, too large to hold, or past the old end.
void reuse_from_file(const RepairPlan& plan, std::size_t index, StagingFiles& staging,
                     std::vector<std::uint8_t>& obtained, std::uint64_t& saved_bytes) {
  const FilePlan& file = plan.files[index];
  // Slots kept from an interrupted run are in place and counted as saved already; those the
  // loop below fills from another file's old content are still counted where this file had them.
  const std::vector<std::uint8_t> kept = written_slots(staging, index);
  platform::FileInfo info;
  platform::FileReader reader;
  if (file.chunks.size() < 2 || !platform::file_info(file.final_path, info) ||
      !reader.open(file.final_path)) {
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
    write_chunk_places(staging, plan.chunks[planned], bytes);
  }
}

}  // namespace

void reuse_old_chunks(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                      std::vector<std::uint8_t>& obtained, std::uint64_t& saved_bytes) {
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (cancel_requested(run)) return;
    reuse_from_file(plan, i, staging, obtained, saved_bytes);
  }
}

}  // namespace quor::patch
