#include "patch/repair/staging_files.h"

#include <algorithm>

#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr std::size_t kReadBackBlock = 1024 * 1024;

std::uint64_t planned_size(const FilePlan& file) {
  std::uint64_t size = 0;
  for (const ChunkRef& chunk : file.chunks) size += chunk.raw_size;
  return size;
}

void record_failure(StagingFile& state, const std::string& message) {
  if (state.failure.empty()) state.failure = message;
}

// Called with the file's lock held. False when the file cannot take writes.
bool ensure_created(const StagingFiles& staging, StagingFile& state, const FilePlan& file) {
  if (!state.failure.empty()) return false;
  if (state.created) return true;
  if (!staging.folder->create_file(file.staging_name, planned_size(file), state.identity)) {
    record_failure(state, "Cannot write staging file: " + file.path);
    return false;
  }
  state.created = true;
  return true;
}

// Hashes slot `slot` of `file` from the staging file. Called without the lock by the one thread
// that extends the prefix now, which alone touches the stream and `read_back_failed`.
void hash_read_back(const StagingFiles& staging, StagingFile& state, const FilePlan& file,
                    std::size_t slot, std::uint64_t offset) {
  std::uint64_t left = file.chunks[slot].raw_size;
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadBackBlock)), '\0');
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    // Never through a link: what is hashed is what the rename will put in place.
    if (staging.folder->read_at(file.staging_name, state.identity, offset, block.data(), n) !=
        static_cast<long long>(n)) {
      state.read_back_failed = true;
      return;
    }
    sha256_update(state.stream, block.data(), n);
    offset += n;
    left -= n;
  }
}

// Called with the lock held by the thread that just hashed the slot at the prefix's end: extends
// the prefix over the slots already written, releasing the lock while it reads and hashes.
void extend_hashed_prefix(const StagingFiles& staging, StagingFile& state, const FilePlan& file,
                          std::unique_lock<std::mutex>& guard, std::uint64_t offset) {
  const std::size_t count = file.chunks.size();
  for (;;) {
    offset += file.chunks[state.slots_hashed].raw_size;
    ++state.slots_hashed;
    if (state.slots_hashed == count) {
      const std::string digest = sha256_finish_hex(state.stream);
      state.digest = state.spoiled || state.read_back_failed ? std::string() : digest;
      break;
    }
    if (!state.written[state.slots_hashed]) break;
    guard.unlock();
    hash_read_back(staging, state, file, state.slots_hashed, offset);
    guard.lock();
  }
  state.hashing = false;
}

// Called with the file's lock held: hands the file to the syncers, once.
void queue_for_sync(StagingFiles& staging, StagingFile& state, std::size_t index) {
  if (state.queued) return;
  state.queued = true;
  {
    std::lock_guard<std::mutex> guard(staging.sync_lock);
    staging.to_sync.push_back(index);
  }
  staging.sync_changed.notify_all();
}

// Creates a file that has no chunk, then syncs the file. False after a write failure, when chunks
// are missing, or when the sync failed (the file's failure then says so).
bool sync_staging_file(StagingFiles& staging, std::size_t index) {
  const FilePlan& file = staging.plan->files[index];
  StagingFile& state = staging.files[index];
  platform::FileIdentity identity;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (file.chunks.empty() && ensure_created(staging, state, file)) {
      state.digest = sha256_finish_hex(state.stream);
    }
    if (!state.failure.empty() || state.slots_written < file.chunks.size()) return false;
    identity = state.identity;
  }
  // Unlocked: the thread hashing the file's last slots must not wait for the disk.
  if (staging.folder->sync_file(file.staging_name, identity)) return true;
  std::lock_guard<std::mutex> guard(state.lock);
  record_failure(state, "Disk write failed for staging file: " + file.path);
  return false;
}

// Marks the slot written and, when it is the next one to hash and nobody hashes this file now,
// hashes it from `bytes` and extends the prefix.
void mark_written(StagingFiles& staging, const ChunkPlace& place, const std::string& chunk_digest,
                  std::string_view bytes) {
  const FilePlan& file = staging.plan->files[place.file];
  StagingFile& state = staging.files[place.file];
  std::unique_lock<std::mutex> guard(state.lock);
  state.written[place.slot] = 1;
  if (++state.slots_written == file.chunks.size()) queue_for_sync(staging, state, place.file);
  if (file.chunks.size() == 1) {
    // The file is this one chunk, whose bytes were checked against its digest: no need to hash
    // the same bytes again.
    state.digest = state.spoiled ? std::string() : chunk_digest;
    state.slots_hashed = 1;
    return;
  }
  if (state.hashing || place.slot != state.slots_hashed) return;
  state.hashing = true;
  guard.unlock();
  sha256_update(state.stream, bytes.data(), bytes.size());
  guard.lock();
  extend_hashed_prefix(staging, state, file, guard, place.offset);
}

void write_place(StagingFiles& staging, const PlannedChunk& chunk, const ChunkPlace& place,
                 std::string_view bytes) {
  const FilePlan& file = staging.plan->files[place.file];
  StagingFile& state = staging.files[place.file];
  platform::FileIdentity identity;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // Kept from an interrupted run, or filled from a kept copy of its chunk: already in place.
    if (state.written[place.slot]) return;
    if (!ensure_created(staging, state, file)) return;
    // A digest listed twice with different sizes: these bytes cannot build this file.
    if (bytes.size() != file.chunks[place.slot].raw_size) state.spoiled = true;
    identity = state.identity;
  }
  const std::size_t length =
      std::min<std::size_t>(bytes.size(), file.chunks[place.slot].raw_size);
  if (!staging.folder->write_at(file.staging_name, identity, place.offset, bytes.data(),
                                length)) {
    std::lock_guard<std::mutex> guard(state.lock);
    record_failure(state, "Disk write failed for staging file: " + file.path);
    return;
  }
  mark_written(staging, place, chunk.ref.sha256, bytes);
}

}  // namespace

void prepare_staging(StagingFiles& staging, const RepairPlan& plan,
                     const platform::HeldFolder& folder) {
  staging.plan = &plan;
  staging.folder = &folder;
  staging.files = std::make_unique<StagingFile[]>(plan.files.size());
  staging.sync_states.assign(plan.files.size(), SyncState::pending);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    staging.files[i].written.assign(plan.files[i].chunks.size(), 0);
    // A file without chunks is ready as it is.
    if (plan.files[i].chunks.empty()) queue_for_sync(staging, staging.files[i], i);
  }
}

void write_chunk_places(StagingFiles& staging, const PlannedChunk& chunk,
                        std::string_view bytes) {
  for (const ChunkPlace& place : chunk.places) write_place(staging, chunk, place, bytes);
}

void adopt_staging_file(StagingFiles& staging, std::size_t index,
                        const platform::FileIdentity& identity) {
  StagingFile& state = staging.files[index];
  std::lock_guard<std::mutex> guard(state.lock);
  // A file without chunks may have been made afresh by a syncer already: that one stays.
  if (state.created) return;
  state.identity = identity;
  state.created = true;
}

void adopt_finished_file(StagingFiles& staging, std::size_t index,
                         const platform::FileIdentity& identity, const std::string& digest) {
  StagingFile& state = staging.files[index];
  std::lock_guard<std::mutex> guard(state.lock);
  state.identity = identity;
  state.created = true;
  state.written.assign(state.written.size(), 1);
  state.slots_written = state.written.size();
  state.slots_hashed = state.written.size();
  state.spoiled = false;
  state.read_back_failed = false;
  state.failure.clear();  // a write that failed went to the file replaced
  state.digest = digest;
  queue_for_sync(staging, state, index);
}

void mark_kept_slot(StagingFiles& staging, const ChunkPlace& place,
                    const std::string& chunk_digest, std::string_view bytes) {
  mark_written(staging, place, chunk_digest, bytes);
}

bool is_slot_written(StagingFiles& staging, const ChunkPlace& place) {
  StagingFile& state = staging.files[place.file];
  std::lock_guard<std::mutex> guard(state.lock);
  return state.written[place.slot] != 0;
}

std::vector<std::uint8_t> written_slots(StagingFiles& staging, std::size_t index) {
  StagingFile& state = staging.files[index];
  std::lock_guard<std::mutex> guard(state.lock);
  return state.written;
}

std::uint64_t staged_bytes(StagingFiles& staging, std::size_t index) {
  const FilePlan& file = staging.plan->files[index];
  StagingFile& state = staging.files[index];
  std::lock_guard<std::mutex> guard(state.lock);
  std::uint64_t bytes = 0;
  for (std::size_t slot = 0; slot < file.chunks.size(); ++slot) {
    if (state.written[slot]) bytes += file.chunks[slot].raw_size;
  }
  return bytes;
}

void staging_sync_worker(StagingFiles& staging) {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock<std::mutex> guard(staging.sync_lock);
      staging.sync_changed.wait(guard, [&] {
        return staging.stop_syncing.load() || !staging.to_sync.empty() || staging.writes_ended;
      });
      if (staging.stop_syncing.load() || staging.to_sync.empty()) return;
      index = staging.to_sync.front();
      staging.to_sync.pop_front();
    }
    bool synced = false;
    try {
      synced = sync_staging_file(staging, index);
    } catch (...) {
      // Nothing may leave a thread body; the apply reports the file as not written.
    }
    {
      std::lock_guard<std::mutex> guard(staging.sync_lock);
      staging.sync_states[index] = synced ? SyncState::synced : SyncState::failed;
    }
    staging.sync_changed.notify_all();
  }
}

void end_staging_writes(StagingFiles& staging) {
  for (std::size_t i = 0; i < staging.plan->files.size(); ++i) {
    std::lock_guard<std::mutex> guard(staging.files[i].lock);
    queue_for_sync(staging, staging.files[i], i);
  }
  {
    std::lock_guard<std::mutex> guard(staging.sync_lock);
    staging.writes_ended = true;
  }
  staging.sync_changed.notify_all();
}

SyncState wait_for_sync(StagingFiles& staging, std::size_t index) {
  std::unique_lock<std::mutex> guard(staging.sync_lock);
  staging.sync_changed.wait(guard, [&] {
    return staging.sync_states[index] != SyncState::pending || staging.stop_syncing.load();
  });
  return staging.sync_states[index];
}

void stop_staging_sync(StagingFiles& staging) {
  {
    std::lock_guard<std::mutex> guard(staging.sync_lock);
    staging.stop_syncing = true;
  }
  staging.sync_changed.notify_all();
}

}  // namespace quor::patch
