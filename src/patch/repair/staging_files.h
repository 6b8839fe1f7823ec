#pragma once
// The staging files of one repair while they fill. Each is created at its final size on first use
// and filled at its chunks' offsets by whichever thread holds a checked chunk: a download worker,
// or the run's thread reusing old content. Its digest is taken in file order as its contiguous
// prefix completes: the thread that writes the next slot to hash hashes it from memory, then goes
// on with the later slots other threads have already written (reading those back while they are
// still cached), so no finished file is read whole again. A failure is kept with its file and
// reported when the apply reaches that file, in plan order.
//
// A file whose bytes are all in is synced at once by a few syncer threads, while the download goes
// on: the disk catches up with the network instead of after it, and the apply that replaces the
// files in plan order mostly finds them synced already.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "patch/repair/repair_steps.h"
#include "patch/sha256.h"
#include "platform/platform.h"

namespace quor::patch {

struct StagingFile {
  std::mutex lock;  // guards every member below
  bool created = false;
  // The file this run created or adopted: every later open by its name must find this one, so a
  // file put in its place by anyone else is never filled, hashed or installed.
  platform::FileIdentity identity;
  std::vector<std::uint8_t> written;  // one flag per slot (chunk of the file)
  std::size_t slots_written = 0;
  std::size_t slots_hashed = 0;  // the hashed prefix
  bool hashing = false;          // a thread is extending the hashed prefix
  bool spoiled = false;          // a slot got bytes of another length
  // Touched only by the thread extending the prefix (the one that set `hashing`), lock or not.
  Sha256Stream stream;
  bool read_back_failed = false;
  std::string digest;   // of the whole file, once every slot is hashed; "" when spoiled
  std::string failure;  // the first write failure's message
  bool queued = false;  // handed to the syncers
};

enum class SyncState : std::uint8_t { pending, synced, failed };

struct StagingFiles {
  const RepairPlan* plan = nullptr;
  const platform::HeldFolder* folder = nullptr;  // the staging folder, held open
  std::unique_ptr<StagingFile[]> files;  // one per planned file, in plan order

  std::mutex sync_lock;  // guards the queue, the states and writes_ended
  std::condition_variable sync_changed;
  std::deque<std::size_t> to_sync;     // files ready to sync, in the order they became ready
  std::vector<SyncState> sync_states;  // one per planned file
  bool writes_ended = false;
  std::atomic<bool> stop_syncing{false};
};

void prepare_staging(StagingFiles& staging, const RepairPlan& plan,
                     const platform::HeldFolder& folder);

// Thread body of a syncer: syncs the files handed to it until the writes have ended and the
// queue is empty, or until stop_syncing. Start a few before the first write.
void staging_sync_worker(StagingFiles& staging);
// Every writer has ended: the files not handed to the syncers yet (a write failed, or chunks are
// missing) are handed over now, so that each gets its state.
void end_staging_writes(StagingFiles& staging);
// Waits until the syncers are done with file `index`.
SyncState wait_for_sync(StagingFiles& staging, std::size_t index);
// Makes every syncer leave at once (before joining them on a failed run).
void stop_staging_sync(StagingFiles& staging);

// Writes a chunk whose bytes were checked against its digest to each of its places not written
// yet. Any thread.
void write_chunk_places(StagingFiles& staging, const PlannedChunk& chunk, std::string_view bytes);

// ---- What an interrupted run left (see staging_resume.cpp) ----------------------------------------
// Called on the run's thread before any worker writes.

// Takes the existing staging file of plan file `index`, already at its planned size, as this
// run's own: it is filled in place, never created again. `identity` is the file found there.
void adopt_staging_file(StagingFiles& staging, std::size_t index,
                        const platform::FileIdentity& identity);
// Takes the whole new file `identity`, whose digest `digest` is the listed one (a delta rebuilt
// it), as plan file `index`'s staging file in place of any other: every slot written and hashed,
// and the file handed to the syncers. Called on the run's thread before reuse and downloads,
// while no thread writes chunks.
void adopt_finished_file(StagingFiles& staging, std::size_t index,
                         const platform::FileIdentity& identity, const std::string& digest);
// Counts a slot of an adopted file as written: its bytes on disk, `bytes`, match the digest of
// its chunk `chunk_digest`.
void mark_kept_slot(StagingFiles& staging, const ChunkPlace& place,
                    const std::string& chunk_digest, std::string_view bytes);
bool is_slot_written(StagingFiles& staging, const ChunkPlace& place);
// One flag per slot of plan file `index`: written already.
std::vector<std::uint8_t> written_slots(StagingFiles& staging, std::size_t index);
// The bytes of plan file `index` already in its staging file.
std::uint64_t staged_bytes(StagingFiles& staging, std::size_t index);

}  // namespace quor::patch
