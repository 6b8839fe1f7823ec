#include "patch/repair/chunk_fetch.h"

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

bool stop_requested(const ChunkFetchShared& shared) {
  return shared.stop.load() || (shared.run_cancel != nullptr && shared.run_cancel->load());
}

// Checks a downloaded chunk and writes it to its places; returns the failure message, empty on
// success. `raw` is the worker's decompression buffer.
std::string check_and_place(ChunkFetchShared& shared, const PlannedChunk& planned,
                            const TransferResult& got, std::string& raw) {
  const ChunkRef& chunk = planned.ref;
  if (!got.ok) return "Chunk download failed (" + chunk.url + "): " + got.error;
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

// A worker's own buffers, kept from chunk to chunk: fresh memory costs a page fault per page.
struct WorkerBuffers {
  std::string compressed;
  std::string raw;
};

// Downloads, checks and places one chunk; returns the failure message, empty on success.
std::string fetch_one(ChunkFetchShared& shared, const PlannedChunk& planned,
                      WorkerBuffers& buffers) {
  const ChunkRef& chunk = planned.ref;
  // The session holds the run's download limit: the bytes reach the counter once it let them
  // through, and the stop flag ends a worker's wait for it as well as its transfer.
  TransferResult got = transfer_get_from_mirrors(
      shared.session, shared.mirrors, chunk.url, 15000,
      [&shared](std::uint64_t count) { shared.downloaded_bytes += count; }, &shared.stop,
      chunk_body_limit(chunk), &buffers.compressed);
  const std::string failure = check_and_place(shared, planned, got, buffers.raw);
  buffers.compressed = std::move(got.body);
  return failure;
}

}  // namespace

void chunk_fetch_worker(ChunkFetchShared& shared) {
  ++shared.active_workers;
  const std::uint64_t count = shared.chunks.size();
  // Nothing may leave a thread body: an escaping exception would end the whole process.
  try {
    WorkerBuffers buffers;
    while (!stop_requested(shared)) {
      const std::uint64_t i = shared.next_index.fetch_add(1);
      if (i >= count) break;
      run_worker_hook("chunk");
      const std::string failure = fetch_one(shared, *shared.chunks[i], buffers);
      if (!failure.empty()) {
        report_failure(shared, failure);
        break;
      }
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
