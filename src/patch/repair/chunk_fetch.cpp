#include "patch/repair/chunk_fetch.h"

#include <chrono>
#include <exception>
#include <new>

#include "patch/repair/chunk_object.h"
#include "patch/worker_hook.h"

namespace quor::patch {
namespace {

// Only the first failure is kept; setting the stop flag also cancels the other workers'
// transfers, which then end quietly.
void report_failure(ChunkFetchShared& shared, const std::string& message) {
  std::lock_guard<std::mutex> guard(shared.error_lock);
  if (!shared.stop.exchange(true)) shared.error = message;
}

// Checks a downloaded chunk and writes it to its places; returns the failure message, empty on
// success. `raw` is a decoding buffer.
std::string check_and_place(ChunkFetchShared& shared, const PlannedChunk& planned,
                            const TransferResult& got, std::string& raw) {
  const ChunkRef& chunk = planned.ref;
  ChunkObjectVerdict verdict = ChunkObjectVerdict::intact;
  try {
    verdict = check_chunk_object(chunk, got.body, raw);
  } catch (const std::bad_alloc&) {
    // The chunk may be perfectly fine: say what really happened.
    return "Out of memory decompressing chunk " + chunk.sha256;
  }
  switch (verdict) {
    case ChunkObjectVerdict::intact:
      break;
    case ChunkObjectVerdict::undecodable:
      return "Zstd decompress failed for chunk " + chunk.sha256;
    case ChunkObjectVerdict::other_bytes:
      return "Decompressed chunk SHA-256 mismatch: " + chunk.sha256;
    case ChunkObjectVerdict::compressed_differs:
      return "Compressed chunk SHA-256 mismatch: " + chunk.sha256;
  }
  // A place that cannot be written fails its own file when the apply reaches it.
  write_chunk_places(*shared.staging, planned,
                     std::string_view(raw.data(), static_cast<std::size_t>(chunk.raw_size)));
  return {};
}

// A decoding buffer for the length of one check, given back on every way out.
class DecodeBufferLease {
 public:
  explicit DecodeBufferLease(DecodeBuffers& buffers) : buffers_(buffers), buffer_(buffers.take()) {}
  ~DecodeBufferLease() { buffers_.give_back(std::move(buffer_)); }
  DecodeBufferLease(const DecodeBufferLease&) = delete;
  DecodeBufferLease& operator=(const DecodeBufferLease&) = delete;
  std::string& get() { return buffer_; }

 private:
  DecodeBuffers& buffers_;
  std::string buffer_;
};

void note_first_byte_wait(LineSamples& line, std::chrono::steady_clock::duration waited) {
  const std::int64_t us =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
  std::int64_t shortest = line.shortest_wait_us.load();
  while ((shortest == 0 || us < shortest) &&
         !line.shortest_wait_us.compare_exchange_weak(shortest, us)) {
  }
}

// The compressed bytes a chunk may take while it is on its way.
std::uint64_t in_flight_bytes(const ChunkRef& chunk) {
  return chunk.zst_size != 0 ? chunk.zst_size : chunk.raw_size;
}

// Downloads, checks and places one chunk; returns the failure message, empty on success.
// `compressed` is the worker's own buffer, kept from chunk to chunk: fresh memory costs a page
// fault per page.
std::string fetch_one(ChunkFetchShared& shared, const PlannedChunk& planned,
                      std::string& compressed) {
  const ChunkRef& chunk = planned.ref;
  // The worker's buffer counts as held whole: a larger one than the chunk needs is let go only
  // when the budget has no room for it.
  const std::uint64_t bytes = in_flight_bytes(chunk);
  std::uint64_t held = std::max<std::uint64_t>(bytes, compressed.capacity());
  if (!shared.in_flight.try_take(held)) {
    if (held > bytes) {
      std::string().swap(compressed);
      held = bytes;
    }
    if (!shared.in_flight.take(held, shared.stop)) return {};
  }
  InFlightLease lease(shared.in_flight, held);
  // The session holds the run's download limit: the bytes reach the counter once it let them
  // through, and the stop flag ends a worker's wait for it as well as its transfer.
  const auto asked = std::chrono::steady_clock::now();
  bool first_byte = true;
  TransferResult got = transfer_get_from_mirrors(
      shared.session, shared.mirrors, chunk.url, 15000,
      [&](std::uint64_t count) {
        if (first_byte) {
          first_byte = false;
          note_first_byte_wait(shared.line, std::chrono::steady_clock::now() - asked);
        }
        shared.downloaded_bytes += count;
      },
      &shared.stop, chunk_body_limit(chunk), &compressed);
  if (got.multiplexed) shared.line.multiplexed = true;
  std::string failure;
  if (!got.ok) {
    failure = "Chunk download failed (" + chunk.url + "): " + got.error;
  } else {
    DecodeBufferLease raw(shared.decode_buffers);
    failure = check_and_place(shared, planned, got, raw.get());
  }
  compressed = std::move(got.body);
  return failure;
}

}  // namespace

bool stop_requested(const ChunkFetchShared& shared) {
  return shared.stop.load() || (shared.run_cancel != nullptr && shared.run_cancel->load());
}

bool leave_for_window(ChunkFetchShared& shared) {
  std::int32_t running = shared.active_workers.load();
  while (running > std::max(1, shared.window.load())) {
    if (shared.active_workers.compare_exchange_weak(running, running - 1)) return true;
  }
  return false;
}

bool InFlightBudget::take(std::uint64_t bytes, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> guard(lock_);
  // The stop flag is set without this lock: the wait looks at it in short steps.
  while (held_ != 0 && held_ + bytes > limit_) {
    if (stop.load()) return false;
    freed_.wait_for(guard, std::chrono::milliseconds(50));
  }
  held_ += bytes;
  return true;
}

bool InFlightBudget::try_take(std::uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  if (held_ != 0 && held_ + bytes > limit_) return false;
  held_ += bytes;
  return true;
}

void InFlightBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_ -= bytes;
  }
  freed_.notify_all();
}

std::string DecodeBuffers::take() {
  std::unique_lock<std::mutex> guard(lock_);
  freed_.wait(guard, [this] { return !free_.empty(); });
  std::string buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void DecodeBuffers::give_back(std::string buffer) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    free_.push_back(std::move(buffer));
  }
  freed_.notify_one();
}

void chunk_fetch_worker(ChunkFetchShared& shared) {
  const std::uint64_t count = shared.chunks.size();
  // Nothing may leave a thread body: an escaping exception would end the whole process.
  try {
    std::string compressed;
    while (!stop_requested(shared)) {
      if (leave_for_window(shared)) return;
      const std::uint64_t i = shared.next_index.fetch_add(1);
      if (i >= count) break;
      run_worker_hook("chunk");
      const std::string failure = fetch_one(shared, *shared.chunks[i], compressed);
      if (!failure.empty()) {
        report_failure(shared, failure);
        break;
      }
      if (stop_requested(shared)) break;
      ++shared.completed;
    }
  } catch (const std::bad_alloc&) {
    report_failure(shared, "Out of memory in chunk download worker");
  } catch (const std::exception& error) {
    report_failure(shared, std::string("Chunk download worker failed: ") + error.what());
  } catch (...) {
    report_failure(shared, "Chunk download worker failed");
  }
  if (--shared.active_workers == 0) shared.all_done.notify();
}

}  // namespace quor::patch
