#include <algorithm>
#include <chrono>

#include "patch/repair/chunk_fetch.h"
#include "patch/repair/repair_steps.h"
#include "patch/worker_group.h"

namespace quor::patch {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxDownloadStreams = 8;
// Under a limit each stream gets its share of the budget. Below this share a chunk of 1 MiB would
// take many seconds on every stream at once, a server may drop a connection it cannot send on
// for that long, and an interruption would lose more half-received chunks: fewer streams then.
constexpr std::uint64_t kMinStreamKiB = 128;

std::size_t download_streams(std::size_t chunks, std::uint64_t limit_kib) {
  std::size_t streams = std::min(chunks, kMaxDownloadStreams);
  if (limit_kib == 0) return streams;
  const std::uint64_t shares = std::max<std::uint64_t>(1, limit_kib / kMinStreamKiB);
  return static_cast<std::size_t>(std::min<std::uint64_t>(streams, shares));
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

void emit_progress(RunState& run, ChunkFetchShared& shared, double mbps) {
  run.event.mbps = mbps;
  run.event.active_streams = shared.active_workers.load();
  run.event.chunks_done = shared.completed.load();
  run.event.bytes_downloaded = shared.downloaded_bytes.load();
  emit(run);
}

// Runs on the run's thread while the workers download: the only place that emits progress.
void monitor_downloads(RunState& run, ChunkFetchShared& shared, std::size_t workers) {
  auto last_emit = Clock::now();
  std::uint64_t last_bytes = 0;
  const auto all_stored = [&] {
    return shared.active_workers.load() <= 0 && shared.completed.load() >= shared.chunks.size();
  };
  for (;;) {
    if (all_stored()) return;
    if (shared.stop.load() || cancel_requested(run)) {
      shared.stop = true;
      return;
    }
    shared.all_done.sleep_unless(std::chrono::milliseconds(50),
                                 [&] { return all_stored() || shared.stop.load(); });
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last_emit).count();
    if (seconds >= 0.08) {
      const std::uint64_t bytes = shared.downloaded_bytes.load();
      emit_progress(run, shared, static_cast<double>(bytes - last_bytes) / 1048576.0 / seconds);
      last_emit = now;
      last_bytes = bytes;
    }
    if (workers == 0) return;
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
  std::uint64_t download_total = 0;
  prepare_download_list(plan, obtained, shared, download_total);

  run.event.phase = "downloading";
  run.event.chunks_total = shared.chunks.size();
  run.event.chunks_done = 0;
  run.event.bytes_download_total = download_total;
  run.event.bytes_raw_total = verified.raw_total;
  run.event.bytes_saved_delta = saved_bytes;
  emit(run);

  const std::size_t workers =
      download_streams(shared.chunks.size(), run.params.options.download_limit_kib);
  {
    WorkerGroup group;
    group.start(static_cast<int>(workers), [&shared] { chunk_fetch_worker(shared); },
                shared.stop);
    monitor_downloads(run, shared, workers);
  }
  downloaded = shared.downloaded_bytes.load();
  if (shared.stop.load()) {
    fail(run, shared.error);
    return false;
  }
  return true;
}

}  // namespace quor::patch
