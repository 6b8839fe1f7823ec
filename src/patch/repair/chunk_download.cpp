#include <algorithm>
#include <chrono>
#include <deque>

#include "patch/repair/chunk_fetch.h"
#include "patch/repair/repair_steps.h"
#include "patch/repair/request_window.h"
#include "patch/worker_group.h"

namespace quor::patch {
namespace {

using Clock = std::chrono::steady_clock;
// Under a limit each stream gets its share of the budget. Below this share a chunk of 1 MiB would
// take many seconds on every stream at once, a server may drop a connection it cannot send on
// for that long, and an interruption would lose more half-received chunks: fewer streams then.
constexpr std::uint64_t kMinStreamKiB = 128;
// Chunks decompressed at once, each into a buffer of its own: as many as the streams of old.
constexpr std::size_t kDecodeBuffers = 8;
// How often the window is looked at again, and over how long a stretch the rate is measured.
constexpr auto kWindowStep = std::chrono::milliseconds(100);
constexpr auto kRateStretch = std::chrono::milliseconds(500);

// The most requests in flight the run's options allow: under a download limit, one for every
// share of it; without one, as many as the line needs.
std::int32_t most_requests(std::uint64_t limit_kib) {
  if (limit_kib == 0) return kMaxRequestWindow;
  const std::uint64_t shares = std::max<std::uint64_t>(1, limit_kib / kMinStreamKiB);
  return static_cast<std::int32_t>(std::min<std::uint64_t>(shares, kBaseRequestWindow));
}

WindowBounds window_bounds(const ChunkFetchShared& shared, std::uint64_t limit_kib) {
  WindowBounds bounds;
  bounds.most = most_requests(limit_kib);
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

// The chunk bytes received over the last stretch, from samples the monitor takes as it goes.
class RateGauge {
 public:
  void sample(Clock::time_point now, std::uint64_t bytes) {
    samples_.push_back({now, bytes});
    while (samples_.size() > 2 && now - samples_[1].at >= kRateStretch) samples_.pop_front();
  }
  double bytes_per_second() const {
    if (samples_.size() < 2) return 0;
    const double seconds =
        std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
    if (seconds <= 0) return 0;
    return static_cast<double>(samples_.back().bytes - samples_.front().bytes) / seconds;
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };
  std::deque<Sample> samples_;
};

// The workers of one download, started as the window grows; joined when it goes out of scope.
class DownloadCrew {
 public:
  explicit DownloadCrew(ChunkFetchShared& shared) : shared_(shared) {}

  // Starts workers until as many run as the window asks, no more than chunks are left to take.
  void fill_window() {
    const std::uint64_t taken = std::min<std::uint64_t>(shared_.next_index.load(),
                                                        shared_.chunks.size());
    const auto left = static_cast<std::int64_t>(shared_.chunks.size() - taken);
    const std::int64_t wanted =
        std::min<std::int64_t>(shared_.window.load() - shared_.active_workers.load(), left);
    if (wanted <= 0) return;
    // Counted before they start, so a worker that leaves at once never sees the others missing.
    shared_.active_workers += static_cast<std::int32_t>(wanted);
    started_ = true;
    group_.start(static_cast<int>(wanted), [this] { chunk_fetch_worker(shared_); }, shared_.stop);
  }
  bool started() const { return started_; }

 private:
  ChunkFetchShared& shared_;
  WorkerGroup group_;
  bool started_ = false;
};

// Sets the window from what the line showed lately.
void adjust_window(ChunkFetchShared& shared, const RateGauge& rate, const WindowBounds& bounds) {
  LineReading line;
  line.bytes_per_second = rate.bytes_per_second();
  line.round_trip_seconds = static_cast<double>(shared.line.shortest_wait_us.load()) / 1e6;
  line.multiplexed = shared.line.multiplexed.load();
  shared.window = next_request_window(shared.window.load(), line, bounds);
}

void emit_progress(RunState& run, ChunkFetchShared& shared, double mbps) {
  run.event.mbps = mbps;
  run.event.active_streams = shared.active_workers.load();
  run.event.chunks_done = shared.completed.load();
  run.event.bytes_downloaded = shared.downloaded_bytes.load();
  emit(run);
}

// Runs on the run's thread while the workers download: the only place that emits progress, and
// the one that sets the request window and starts the workers it asks for.
void monitor_downloads(RunState& run, ChunkFetchShared& shared, DownloadCrew& crew,
                       const WindowBounds& bounds) {
  auto last_emit = Clock::now();
  auto last_step = last_emit;
  std::uint64_t last_bytes = 0;
  RateGauge rate;
  const auto all_stored = [&] {
    return shared.active_workers.load() <= 0 && shared.completed.load() >= shared.chunks.size();
  };
  crew.fill_window();
  if (!crew.started()) return;
  for (;;) {
    if (all_stored()) return;
    if (shared.stop.load() || cancel_requested(run)) {
      shared.stop = true;
      return;
    }
    shared.all_done.sleep_unless(std::chrono::milliseconds(50),
                                 [&] { return all_stored() || shared.stop.load(); });
    const auto now = Clock::now();
    const std::uint64_t bytes = shared.downloaded_bytes.load();
    rate.sample(now, bytes);
    if (now - last_step >= kWindowStep) {
      adjust_window(shared, rate, bounds);
      crew.fill_window();
      last_step = now;
    }
    const double seconds = std::chrono::duration<double>(now - last_emit).count();
    if (seconds >= 0.08) {
      emit_progress(run, shared, static_cast<double>(bytes - last_bytes) / 1048576.0 / seconds);
      last_emit = now;
      last_bytes = bytes;
    }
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

  const WindowBounds bounds = window_bounds(shared, run.params.options.download_limit_kib);
  shared.window = next_request_window(kBaseRequestWindow, LineReading{}, bounds);
  shared.in_flight.set_limit(
      std::max(kInFlightBytes, bounds.largest_chunk_bytes * kBaseRequestWindow));
  shared.decode_buffers.set_count(kDecodeBuffers);
  {
    DownloadCrew crew(shared);
    monitor_downloads(run, shared, crew, bounds);
  }
  downloaded = shared.downloaded_bytes.load();
  if (shared.stop.load()) {
    fail(run, shared.error);
    return false;
  }
  return true;
}

}  // namespace quor::patch
