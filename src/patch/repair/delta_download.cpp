// The repair's first source of new bytes, before old bytes are reused and chunks downloaded:
// files whose delta from the previous release applies to exactly the bytes the check found are
// rebuilt from it. A delta is downloaded like a chunk, through the run's session (its download
// limit) and request window, its bytes counted with the repair's; it is held in memory only
// while it is applied, within a budget of its own, and applied by a few decoders in turn.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "patch/repair/chunk_fetch.h"
#include "patch/repair/delta_apply.h"
#include "patch/repair/download_crew.h"
#include "patch/repair/repair_steps.h"
#include "patch/repair/staging_files.h"
#include "patch/sha256.h"
#include "patch/worker_hook.h"

namespace quor::patch {
namespace {

// Deltas applied at once, each by a decoder of its own: the work is the CPU's and the disk's.
constexpr std::size_t kDecoders = 4;
// A delta's transfer gets the time a chunk's gets.
constexpr std::int32_t kDeltaTimeoutMs = 15000;

// A file to rebuild from its delta, and how that went (written by the one worker that took it).
struct DeltaJob {
  std::size_t file = 0;  // in the plan
  const FileDelta* delta = nullptr;
  FileStamp found;
  bool applied = false;
  platform::FileIdentity identity;
};

// Decoders taken in turn: as many deltas are applied at once as there are decoders, however
// many are on their way. Made when first needed. Any thread.
class DecoderPool {
 public:
  std::unique_ptr<DeltaDecoder> take() {
    std::unique_lock<std::mutex> guard(lock_);
    freed_.wait(guard, [this] { return !free_.empty() || made_ < kDecoders; });
    if (!free_.empty()) {
      std::unique_ptr<DeltaDecoder> decoder = std::move(free_.back());
      free_.pop_back();
      return decoder;
    }
    ++made_;
    guard.unlock();
    try {
      return std::make_unique<DeltaDecoder>();
    } catch (...) {
      give_back(nullptr);
      throw;
    }
  }
  // A null decoder (one that could not be made) frees its place for another attempt.
  void give_back(std::unique_ptr<DeltaDecoder> decoder) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (decoder) {
        free_.push_back(std::move(decoder));
      } else {
        --made_;
      }
    }
    freed_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<DeltaDecoder>> free_;
  std::size_t made_ = 0;
};

struct DeltaShared {
  ChunkFetchShared fetch;  // the crew's counters, the session, the in-flight budget
  const RepairPlan* plan = nullptr;
  const platform::HeldFolder* client = nullptr;
  const platform::HeldFolder* staging = nullptr;
  std::vector<DeltaJob> jobs;
  DecoderPool decoders;
};

// The files whose delta applies to the bytes the check found, and that an interrupted run did
// not leave whole already.
std::vector<DeltaJob> delta_jobs(const RepairPlan& plan, const VerifyOutcome& verified,
                                 StagingFiles& staging) {
  std::vector<DeltaJob> jobs;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const FilePlan& file = plan.files[i];
    if (!file.delta) continue;
    const auto found = verified.found.find(file.path);
    if (found == verified.found.end() || found->second.sha256 != file.delta->from ||
        found->second.size != file.delta->from_size) {
      continue;
    }
    const std::vector<std::uint8_t> written = written_slots(staging, i);
    if (!written.empty() && std::all_of(written.begin(), written.end(),
                                        [](std::uint8_t slot) { return slot != 0; })) {
      continue;
    }
    DeltaJob job;
    job.file = i;
    job.delta = &*file.delta;
    job.found = found->second;
    jobs.push_back(job);
  }
  return jobs;
}

// A decoder for the length of one application, given back on every way out.
class DecoderLease {
 public:
  explicit DecoderLease(DecoderPool& pool) : pool_(pool), decoder_(pool.take()) {}
  ~DecoderLease() { pool_.give_back(std::move(decoder_)); }
  DecoderLease(const DecoderLease&) = delete;
  DecoderLease& operator=(const DecoderLease&) = delete;
  DeltaDecoder& get() { return *decoder_; }

 private:
  DecoderPool& pool_;
  std::unique_ptr<DeltaDecoder> decoder_;
};

// Downloads, checks and applies one delta. Any failure leaves the job not applied: its file is
// then rebuilt from chunks. `body` is the worker's buffer, kept from delta to delta.
void fetch_and_apply(DeltaShared& shared, DeltaJob& job, std::string& body) {
  ChunkFetchShared& fetch = shared.fetch;
  const FileDelta& delta = *job.delta;
  // The worker's buffer counts as held whole; one larger than this delta needs is let go rather
  // than kept while the worker waits for room.
  std::uint64_t held = std::max<std::uint64_t>(delta.size, body.capacity());
  if (!fetch.in_flight.try_take(held)) {
    if (held > delta.size) {
      std::string().swap(body);
      held = delta.size;
    }
    if (!fetch.in_flight.take(held, fetch.stop)) return;
  }
  InFlightLease lease(fetch.in_flight, held);
  TransferResult got = transfer_get_from_mirrors(
      fetch.session, fetch.mirrors, delta.url, kDeltaTimeoutMs,
      [&fetch](std::uint64_t count) { fetch.downloaded_bytes += count; }, &fetch.stop, delta.size,
      &body);
  if (got.ok && got.body.size() == delta.size &&
      sha256_hex(got.body.data(), got.body.size()) == delta.sha256) {
    DecoderLease decoder(shared.decoders);
    job.applied = apply_file_delta(*shared.client, job.found, got.body,
                                   shared.plan->files[job.file], *shared.staging, decoder.get(),
                                   job.identity) == DeltaOutcome::applied;
  }
  body = std::move(got.body);
  // A buffer as large as the largest delta is let go rather than held to the end.
  if (body.capacity() > kInFlightBytes) std::string().swap(body);
}

void delta_worker(DeltaShared& shared) {
  ChunkFetchShared& fetch = shared.fetch;
  std::string body;
  while (!stop_requested(fetch)) {
    if (leave_for_window(fetch)) return;
    const std::uint64_t i = fetch.next_index.fetch_add(1);
    if (i >= shared.jobs.size()) break;
    // Nothing may leave a thread body; a delta that fails for want of memory is one of chunks.
    try {
      run_worker_hook("delta");
      fetch_and_apply(shared, shared.jobs[i], body);
    } catch (const std::exception&) {
      shared.jobs[i].applied = false;
      std::string().swap(body);
    }
    ++fetch.completed;
  }
  if (--fetch.active_workers == 0) fetch.all_done.notify();
}

WindowBounds delta_bounds(const std::vector<DeltaJob>& jobs, std::uint64_t limit_kib) {
  WindowBounds bounds;
  bounds.most = requests_allowed(limit_kib);
  std::uint64_t total = 0;
  for (const DeltaJob& job : jobs) {
    total += job.delta->size;
    bounds.largest_chunk_bytes = std::max(bounds.largest_chunk_bytes, job.delta->size);
  }
  if (!jobs.empty()) bounds.average_chunk_bytes = total / jobs.size();
  return bounds;
}

// A chunk whose every place is written -- each in a file a delta rebuilt, or kept -- needs
// neither old bytes nor a download.
void mark_chunks_in_place(const RepairPlan& plan, StagingFiles& staging,
                          std::vector<std::uint8_t>& obtained) {
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    if (obtained[i]) continue;
    const std::vector<ChunkPlace>& places = plan.chunks[i].places;
    obtained[i] = std::all_of(places.begin(), places.end(), [&](const ChunkPlace& place) {
      return is_slot_written(staging, place);
    });
  }
}

}  // namespace

bool patch_from_deltas(RunState& run, const RepairPlan& plan, const VerifyOutcome& verified,
                       StagingFiles& staging, std::vector<std::uint8_t>& obtained,
                       std::uint64_t& saved_bytes, std::uint64_t& downloaded) {
  downloaded = 0;
  DeltaShared shared;
  shared.jobs = delta_jobs(plan, verified, staging);
  if (shared.jobs.empty()) return true;
  shared.plan = &plan;
  shared.client = &verified.client;
  shared.staging = staging.folder;
  ChunkFetchShared& fetch = shared.fetch;
  fetch.run_cancel = run.params.cancel;
  fetch.session = run.session;
  fetch.mirrors = run.mirrors;
  std::uint64_t total = 0;
  for (const DeltaJob& job : shared.jobs) total += job.delta->size;

  run.event.phase = "downloading";
  run.event.chunks_total = shared.jobs.size();
  run.event.chunks_done = 0;
  run.event.bytes_downloaded = 0;
  run.event.bytes_download_total = total;
  run.event.bytes_raw_total = verified.raw_total;
  run.event.bytes_saved_delta = saved_bytes;
  emit(run);

  const WindowBounds bounds = delta_bounds(shared.jobs, run.params.options.download_limit_kib);
  fetch.window = next_request_window(kBaseRequestWindow, LineReading{}, bounds);
  // One delta at most is held beyond the budget, alone.
  fetch.in_flight.set_limit(kMaxDeltaBytes);
  run_download_crew(run, fetch, shared.jobs.size(), bounds, [&shared] { delta_worker(shared); });
  downloaded = fetch.downloaded_bytes.load();
  if (cancel_requested(run)) {
    fail(run, "");
    return false;
  }
  for (const DeltaJob& job : shared.jobs) {
    if (!job.applied) continue;
    const FilePlan& file = plan.files[job.file];
    saved_bytes += file.size - staged_bytes(staging, job.file);  // kept pieces counted already
    adopt_finished_file(staging, job.file, job.identity, file.sha256);
  }
  mark_chunks_in_place(plan, staging, obtained);
  return true;
}

}  // namespace quor::patch
