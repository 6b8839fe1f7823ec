#include "patch/repair_steps.h"
#include "patch/sha256.h"
#include "patch/staging_files.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// Old content is reused only where a chunk sits at the same offset in the old file as in the new
// one; reading stops at the first chunk that is empty, too large to hold, or past the old end.
void reuse_from_file(const RepairPlan& plan, const FilePlan& file, StagingFiles& staging,
                     std::vector<std::uint8_t>& obtained, std::uint64_t& saved_bytes) {
  platform::FileInfo info;
  platform::FileReader reader;
  if (file.chunks.size() < 2 || !platform::file_info(file.final_path, info) ||
      !reader.open(file.final_path)) {
    return;
  }
  std::uint64_t offset = 0;
  std::string bytes;
  for (const ChunkRef& chunk : file.chunks) {
    const std::uint64_t n = chunk.raw_size;
    if (n == 0 || n > kMaxReusedChunkSize) return;
    bytes.resize(n);
    if (reader.read_at(offset, bytes.data(), n) != static_cast<long long>(n)) return;
    offset += n;
    if (sha256_hex(bytes.data(), n) != chunk.sha256) continue;
    saved_bytes += n;
    const std::size_t index = plan.chunk_index.at(chunk.sha256);
    if (obtained[index]) continue;
    obtained[index] = 1;
    write_chunk_places(staging, plan.chunks[index], bytes);
  }
}

}  // namespace

void reuse_old_chunks(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                      std::vector<std::uint8_t>& obtained, std::uint64_t& saved_bytes) {
  for (const FilePlan& file : plan.files) {
    if (cancel_requested(run)) return;
    reuse_from_file(plan, file, staging, obtained, saved_bytes);
  }
}

}  // namespace quor::patch
