#include "patch/verify/verify_workers.h"

#include <algorithm>

#include "common/text.h"
#include "patch/sha256.h"
#include "patch/worker_hook.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

enum class Decision { intact, hash };

// The fast path: decide from metadata alone wherever the rules allow it.
Decision fast_path_decision(const VerifyShared& shared, const FileEntry& entry,
                            std::uint64_t mtime) {
  const auto stamp = shared.stamps->find(entry.path);
  if (stamp != shared.stamps->end() && stamp->second.size == entry.size &&
      stamp->second.mtime == mtime && stamp->second.sha256 == entry.sha256) {
    return Decision::intact;
  }
  if (entry.critical || !shared.installed_version_known) return Decision::hash;
  if (shared.installed_version.empty()) return Decision::intact;
  if (shared.installed_version == shared.game_version) return Decision::intact;
  // Taken back to an older release (one replayed, say), a file may have changed after its own
  // version label: the label no longer vouches for what the folder holds.
  if (compare_versions(shared.installed_version, shared.game_version) == 1) return Decision::hash;
  if (entry.v.empty()) return Decision::intact;
  return compare_versions(entry.v, shared.installed_version) == 1 ? Decision::hash
                                                                   : Decision::intact;
}

// Something has the name: a file, a folder, a link (whatever it leads to, if anything).
bool name_is_taken(const std::string& path) {
  return platform::path_exists(path) || platform::is_symbolic_link(path);
}

void publish_current_file(VerifyShared& shared, const std::string& path) {
  std::lock_guard<std::mutex> guard(shared.current_file_lock);
  shared.current_file = path;
}

bool hash_matches(VerifyShared& shared, std::uint64_t i, const FileEntry& entry,
                  std::uint64_t mtime) {
  if (i % 64 == 0) publish_current_file(shared, entry.path);
  bool hashed = false;
  const std::string digest = sha256_file_hex(entry.full_path, &hashed);
  shared.bytes_hashed += entry.size;
  if (!hashed || digest != entry.sha256) return false;
  shared.hashed_mtime[i] = mtime;
  shared.hashed_ok[i] = 1;
  return true;
}

Damage check_entry(VerifyShared& shared, std::uint64_t i) {
  const FileEntry& entry = (*shared.entries)[i];
  // Whatever the game or the player made of the player's file, it is theirs: never read, and
  // missing only where nothing at all has its name.
  if (entry.player_file) return name_is_taken(entry.full_path) ? Damage::none : Damage::missing;
  platform::FileInfo info;
  // Only a regular file can hold the listed bytes; a FIFO or device is never opened.
  if (!platform::file_info(entry.full_path, info) || !info.is_regular) return Damage::missing;
  if (info.size != entry.size) return Damage::size;
  if (!shared.full_check && fast_path_decision(shared, entry, info.mtime) == Decision::intact) {
    return Damage::none;
  }
  return hash_matches(shared, i, entry, info.mtime) ? Damage::none : Damage::content;
}

void report_failure(VerifyShared& shared, const std::string& message) {
  std::lock_guard<std::mutex> guard(shared.error_lock);
  if (!shared.stop.exchange(true)) shared.error = message;
}

void check_entries(VerifyShared& shared) {
  const std::uint64_t count = shared.entries->size();
  for (;;) {
    if ((shared.cancel != nullptr && shared.cancel->load()) || shared.stop.load()) break;
    const std::uint64_t i = shared.next_index.fetch_add(1);
    if (i >= count) break;
    run_worker_hook("verify");
    const Damage damage = check_entry(shared, i);
    if (damage == Damage::none) {
      shared.bytes_intact += (*shared.entries)[i].size;
    } else {
      shared.dirty[i] = static_cast<std::uint8_t>(damage);
    }
    if (++shared.files_done % 256 == 0) publish_current_file(shared, (*shared.entries)[i].path);
  }
}

}  // namespace

void prepare_verify_shared(VerifyShared& shared, std::size_t entry_count) {
  shared.dirty = std::make_unique<std::uint8_t[]>(entry_count);
  shared.hashed_ok = std::make_unique<std::uint8_t[]>(entry_count);
  shared.hashed_mtime = std::make_unique<std::uint64_t[]>(entry_count);
}

void verify_worker(VerifyShared& shared) {
  ++shared.active_workers;
  // Nothing may leave a thread body: an escaping exception would end the whole process.
  try {
    check_entries(shared);
  } catch (const std::bad_alloc&) {
    report_failure(shared, "Out of memory in verification worker");
  } catch (const std::exception& error) {
    report_failure(shared, std::string("Verification worker failed: ") + error.what());
  } catch (...) {
    report_failure(shared, "Verification worker failed");
  }
  if (--shared.active_workers == 0) shared.all_done.notify();
}

int verify_worker_count(std::size_t entry_count, unsigned hardware_threads) {
  if (entry_count == 0) return 0;
  return static_cast<int>(std::clamp(hardware_threads, 2u, 8u));
}

}  // namespace quor::patch
