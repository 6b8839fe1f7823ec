#pragma once
// Download workers of a repair: each takes the next chunk from a shared list, fetches it through
// the mirrors, checks the compressed digest, decompresses, checks the decompressed digest and
// writes it into its places in the staging files. The first failure stops every worker and is the
// only message kept.
#include <atomic>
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

struct ChunkFetchShared {
  std::atomic<std::int32_t> active_workers{0};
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
};

// Thread body; returns when the list is exhausted or the stop or run cancel flag is seen.
void chunk_fetch_worker(ChunkFetchShared& shared);

}  // namespace quor::patch
