#include <algorithm>

#include "patch/repair/chunk_fetch.h"
#include "patch/repair/download_crew.h"
#include "patch/repair/repair_steps.h"
#include "patch/repair/request_window.h"

namespace quor::patch {
namespace {

// Chunks decompressed at once, each into a buffer of its own: as many as the streams of old.
constexpr std::size_t kDecodeBuffers = 8;

WindowBounds window_bounds(const ChunkFetchShared& shared, std::uint64_t limit_kib) {
  WindowBounds bounds;
  bounds.most = requests_allowed(limit_kib);
  std::uint64_t total = 0;
  for (const PlannedChunk* chunk : shared.chunks) {
    const std::uint64_t bytes = chunk->ref.zst_size != 0 ? chunk->ref.zst_size : chunk->ref.raw_size;
    total += bytes;
    bounds.largest_chunk_bytes = std::max(bounds.largest_chunk_bytes, bytes);
  }
  if (!shared.chunks.empty()) bounds.average_chunk_bytes = total / shared.chunks.size();
  return bounds;
}

void prepare_download_list(const RepairPlan& plan, const std::vector<std::uint8_t>& obtained,
                           ChunkFetchShared& shared, std::uint64_t& download_total) {
  download_total = 0;
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    if (obtained[i]) continue;
    shared.chunks.push_back(&plan.chunks[i]);
    download_total += plan.chunks[i].ref.zst_size;
  }
}

}  // namespace

bool fetch_missing_chunks(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                          const std::vector<std::uint8_t>& obtained, const VerifyOutcome& verified,
                          std::uint64_t saved_bytes, std::uint64_t& downloaded) {
  ChunkFetchShared shared;
  shared.run_cancel = run.params.cancel;
  shared.session = run.session;
  shared.mirrors = run.mirrors;
  shared.staging = &staging;
  // What the repair downloaded before (its deltas) counts on, in the totals and the progress.
  shared.downloaded_bytes = downloaded;
  std::uint64_t download_total = 0;
  prepare_download_list(plan, obtained, shared, download_total);

  run.event.phase = "downloading";
  run.event.chunks_total = shared.chunks.size();
  run.event.chunks_done = 0;
  run.event.bytes_downloaded = downloaded;
  run.event.bytes_download_total = downloaded + download_total;
  run.event.bytes_raw_total = verified.raw_total;
  run.event.bytes_saved_delta = saved_bytes;
  emit(run);

  const WindowBounds bounds = window_bounds(shared, run.params.options.download_limit_kib);
  shared.window = next_request_window(kBaseRequestWindow, LineReading{}, bounds);
  shared.in_flight.set_limit(
      std::max(kInFlightBytes, bounds.largest_chunk_bytes * kBaseRequestWindow));
  shared.decode_buffers.set_count(kDecodeBuffers);
  run_download_crew(run, shared, shared.chunks.size(), bounds,
                    [&shared] { chunk_fetch_worker(shared); });
  downloaded = shared.downloaded_bytes.load();
  if (shared.stop.load()) {
    fail(run, shared.error);
    return false;
  }
  return true;
}

}  // namespace quor::patch
