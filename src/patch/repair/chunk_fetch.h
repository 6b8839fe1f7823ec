#pragma once
// Download workers of a repair: each takes the next chunk from a shared list, fetches it through
// the mirrors, checks the compressed digest, decompresses, checks the decompressed digest and
// writes it into its places in the staging files. The first failure stops every worker and is the
// only message kept.
//
// Each worker has one request in flight, so the workers running are the requests in flight: the
// run's thread starts more of them as the request window grows (request_window.h), and a worker
// beyond a window that shrank leaves before its next chunk. What they hold is bounded whatever
// their number: the compressed bytes of the chunks they requested by the in-flight budget, and
// their decompressed bytes by a few decoding buffers they take turns with.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "patch/repair/chunk_object.h"
#include "patch/repair/repair_steps.h"
#include "patch/repair/staging_files.h"
#include "patch/transfer/transfer.h"
#include "patch/worker_group.h"

namespace quor::patch {

// Bytes the workers may hold for chunks requested and not yet placed. Any thread.
class InFlightBudget {
 public:
  // Before any worker starts.
  void set_limit(std::uint64_t bytes) { limit_ = bytes; }
  // Waits until `bytes` more fit (always, when nothing is held), or `stop` is set; false then.
  bool take(std::uint64_t bytes, const std::atomic<bool>& stop);
  // Takes `bytes` only when they fit now.
  bool try_take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::uint64_t limit_ = 0;
  std::uint64_t held_ = 0;
};

// Bytes of the in-flight budget held for one download, given back on every way out.
class InFlightLease {
 public:
  InFlightLease(InFlightBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  ~InFlightLease() { budget_.give_back(bytes_); }
  InFlightLease(const InFlightLease&) = delete;
  InFlightLease& operator=(const InFlightLease&) = delete;

 private:
  InFlightBudget& budget_;
  std::uint64_t bytes_;
};

// Buffers a chunk is decompressed into, taken in turn: as many decompress at once as there are
// buffers, however many chunks are on their way. Any thread.
class DecodeBuffers {
 public:
  // Before any worker starts.
  void set_count(std::size_t count) { free_.resize(count); }
  std::string take();
  void give_back(std::string buffer);

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::vector<std::string> free_;
};

// What the workers saw of the line, for the request window.
struct LineSamples {
  // Shortest wait from a chunk's request to its first byte so far, in microseconds; 0: none yet.
  std::atomic<std::int64_t> shortest_wait_us{0};
  std::atomic<bool> multiplexed{false};  // a chunk came on a connection carrying many requests
};

struct ChunkFetchShared {
  // Workers running: counted by whoever starts one, uncounted by the worker as it leaves.
  std::atomic<std::int32_t> active_workers{0};
  // Requests in flight the workers keep to; set by the run's thread.
  std::atomic<std::int32_t> window{0};
  std::atomic<bool> stop{false};  // first failure or cancellation; also each transfer's cancel
  const std::atomic<bool>* run_cancel = nullptr;
  std::atomic<std::uint64_t> next_index{0};
  std::vector<const PlannedChunk*> chunks;
  TransferSession* session = nullptr;
  std::vector<std::string> mirrors;
  // Counted once the run's download limit (held by the session) let them through.
  std::atomic<std::uint64_t> downloaded_bytes{0};
  std::mutex error_lock;
  std::string error;  // first failure's message; empty when only a cancellation stopped them
  StagingFiles* staging = nullptr;
  std::atomic<std::uint64_t> completed{0};  // chunks written to all their places
  Wakeup all_done;  // notified when the last worker leaves
  InFlightBudget in_flight;
  DecodeBuffers decode_buffers;
  LineSamples line;
};

// True once the workers are told to stop or the run is cancelled.
bool stop_requested(const ChunkFetchShared& shared);

// Thread body; returns when the list is exhausted or the stop or run cancel flag is seen.
void chunk_fetch_worker(ChunkFetchShared& shared);

// A worker beyond the window leaves before its next item; true when this one did (and is no
// longer counted).
bool leave_for_window(ChunkFetchShared& shared);

}  // namespace quor::patch
