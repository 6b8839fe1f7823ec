#include "patch/repair/download_crew.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include "patch/worker_group.h"

namespace quor::patch {
namespace {

using Clock = std::chrono::steady_clock;
// Under a limit each stream gets its share of the budget. Below this share a chunk of 1 MiB would
// take many seconds on every stream at once, a server may drop a connection it cannot send on
// for that long, and an interruption would lose more half-received chunks: fewer streams then.
constexpr std::uint64_t kMinStreamKiB = 128;
// How often the window is looked at again, and over how long a stretch the rate is measured.
constexpr auto kWindowStep = std::chrono::milliseconds(100);
constexpr auto kRateStretch = std::chrono::milliseconds(500);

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
  DownloadCrew(ChunkFetchShared& shared, std::uint64_t items, std::function<void()> worker)
      : shared_(shared), items_(items), worker_(std::move(worker)) {}

  // Starts workers until as many run as the window asks, no more than chunks are left to take.
  void fill_window() {
    const std::uint64_t taken = std::min<std::uint64_t>(shared_.next_index.load(), items_);
    const auto left = static_cast<std::int64_t>(items_ - taken);
    const std::int64_t wanted =
        std::min<std::int64_t>(shared_.window.load() - shared_.active_workers.load(), left);
    if (wanted <= 0) return;
    // Counted before they start, so a worker that leaves at once never sees the others missing.
    shared_.active_workers += static_cast<std::int32_t>(wanted);
    started_ = true;
    group_.start(static_cast<int>(wanted), worker_, shared_.stop);
  }
  bool started() const { return started_; }

 private:
  ChunkFetchShared& shared_;
  const std::uint64_t items_;
  const std::function<void()> worker_;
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
                       std::uint64_t items, const WindowBounds& bounds) {
  auto last_emit = Clock::now();
  auto last_step = last_emit;
  // Bytes an earlier download of the same repair counted already are no part of this rate.
  std::uint64_t last_bytes = shared.downloaded_bytes.load();
  RateGauge rate;
  const auto all_stored = [&] {
    return shared.active_workers.load() <= 0 && shared.completed.load() >= items;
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

std::int32_t requests_allowed(std::uint64_t limit_kib) {
  if (limit_kib == 0) return kMaxRequestWindow;
  const std::uint64_t shares = std::max<std::uint64_t>(1, limit_kib / kMinStreamKiB);
  return static_cast<std::int32_t>(std::min<std::uint64_t>(shares, kBaseRequestWindow));
}

void run_download_crew(RunState& run, ChunkFetchShared& shared, std::uint64_t items,
                       const WindowBounds& bounds, const std::function<void()>& worker) {
  DownloadCrew crew(shared, items, worker);
  monitor_downloads(run, shared, crew, items, bounds);
}

}  // namespace quor::patch
