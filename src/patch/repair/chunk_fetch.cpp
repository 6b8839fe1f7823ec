#include "patch/repair/chunk_fetch.h"

#include <zstd.h>

#include <exception>
#include <new>

#include "patch/sha256.h"
#include "patch/worker_hook.h"
#include "patch/zstd_codec.h"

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

// The message for a chunk whose bytes did not check out. A damaged object mostly fails to
// decompress or decompresses to other bytes, so the compressed digest is only computed then: it
// tells a damaged download from a listing whose digests disagree.
std::string rejection(const ChunkRef& chunk, const std::string& compressed,
                      const std::string& check_failure) {
  if (!chunk.zst_sha256.empty() &&
      sha256_hex(compressed.data(), compressed.size()) != chunk.zst_sha256) {
    return "Compressed chunk SHA-256 mismatch: " + chunk.sha256;
  }
  return check_failure + chunk.sha256;
}

// Checks a downloaded chunk and writes it to its places; returns the failure message, empty on
// success. `raw` is the worker's decompression buffer.
std::string check_and_place(ChunkFetchShared& shared, const PlannedChunk& planned,
                            const TransferResult& got, std::string& raw) {
  const ChunkRef& chunk = planned.ref;
  if (!got.ok) return "Chunk download failed (" + chunk.url + "): " + got.error;
  try {
    if (!zstd_decompress_into(got.body, chunk.raw_size, raw)) {
      return rejection(chunk, got.body, "Zstd decompress failed for chunk ");
    }
  } catch (const std::bad_alloc&) {
    // The chunk may be perfectly fine: say what really happened.
    return "Out of memory decompressing chunk " + chunk.sha256;
  }
  const std::string_view bytes(raw.data(), static_cast<std::size_t>(chunk.raw_size));
  if (sha256_hex(bytes.data(), bytes.size()) != chunk.sha256) {
    return rejection(chunk, got.body, "Decompressed chunk SHA-256 mismatch: ");
  }
  // A place that cannot be written fails its own file when the apply reaches it.
  write_chunk_places(*shared.staging, planned, bytes);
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

std::uint64_t chunk_body_limit(const ChunkRef& chunk) {
  if (chunk.zst_size != 0) return chunk.zst_size;
  return ZSTD_compressBound(static_cast<std::size_t>(chunk.raw_size)) + 1024;
}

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
