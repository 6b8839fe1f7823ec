#include "patch/verify/verify_workers.h"

#include <algorithm>

#include "common/text.h"
#include "patch/repair/file_delta.h"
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

constexpr std::size_t kHashBlockBytes = 262144;

Damage damage_of(platform::ReadFailure failure) {
  switch (failure) {
    case platform::ReadFailure::none:
      return Damage::none;
    case platform::ReadFailure::missing:
    case platform::ReadFailure::not_plain:
      return Damage::missing;  // gone, or swapped for something else since it was looked at
    case platform::ReadFailure::in_use:
      return Damage::in_use;
    case platform::ReadFailure::denied:
      return Damage::denied;
    case platform::ReadFailure::failed:
      break;
  }
  return Damage::read_error;
}

void note_found(VerifyShared& shared, std::uint64_t i, const FileStamp& found) {
  std::lock_guard<std::mutex> guard(shared.found_lock);
  shared.found.emplace_back(static_cast<std::size_t>(i), found);
}

// The digest of the open file's first `size` bytes, which must be all it holds; empty with
// `damage` set when it cannot be read or holds other than `size` bytes.
std::string digest_of_open_file(platform::FileReader& reader, std::uint64_t size,
                                std::vector<char>& block, Damage& damage) {
  Sha256Stream digest;
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    const long long got = reader.read_at(at, block.data(), want);
    if (got < 0) {
      damage = damage_of(reader.failure());
      return {};
    }
    if (got == 0) {  // cut short while it was read
      damage = Damage::content;
      return {};
    }
    sha256_update(digest, block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  char beyond = 0;
  const long long more = reader.read_at(size, &beyond, 1);
  if (more != 0) {
    damage = more < 0 ? damage_of(reader.failure()) : Damage::content;
    return {};
  }
  const std::string text = sha256_finish_hex(digest);
  if (text.empty()) damage = Damage::read_error;
  return text;
}

// Hashes the listed file, reading the listed size and one byte more at most: whatever the file
// has become since it was looked at, the read ends there. A file of other bytes is noted as
// found.
Damage hash_entry(VerifyShared& shared, std::uint64_t i, const FileEntry& entry,
                  platform::FolderTree& folders, std::vector<char>& block) {
  if (i % 64 == 0) publish_current_file(shared, entry.path);
  shared.bytes_hashed += entry.size;
  platform::FileReader reader;
  platform::FileInfo info;
  const platform::ReadFailure opened = folders.open(entry.path, reader);
  if (opened != platform::ReadFailure::none) return damage_of(opened);
  if (!reader.info(info)) return Damage::read_error;
  if (info.size != entry.size) return Damage::size;
  Damage damage = Damage::none;
  const std::string text = digest_of_open_file(reader, entry.size, block, damage);
  if (damage != Damage::none) return damage;
  if (text != entry.sha256) {
    note_found(shared, i, FileStamp{info.size, info.mtime, text});
    return Damage::content;
  }
  shared.hashed_mtime[i] = info.mtime;
  shared.hashed_ok[i] = 1;
  return Damage::none;
}

// A file of another size than listed: what its bytes are, where the check can know it. The fast
// path trusts a stamp of the file's present size and time, as it does for intact files; a full
// check trusts none and hashes the file as it is (it reads every file anyway).
void note_other_size(VerifyShared& shared, std::uint64_t i, const FileEntry& entry,
                     const platform::FileInfo& info, platform::FolderTree& folders,
                     std::vector<char>& block) {
  const auto stamp = shared.stamps->find(entry.path);
  if (stamp != shared.stamps->end() && stamp->second.size == info.size &&
      stamp->second.mtime == info.mtime && !stamp->second.sha256.empty()) {
    note_found(shared, i, stamp->second);
    return;
  }
  // Beyond the largest file a delta applies to, knowing its bytes is of no use.
  if (!shared.full_check || info.size > kMaxDeltaFileBytes) return;
  shared.bytes_hashed += info.size;
  platform::FileReader reader;
  platform::FileInfo opened;
  if (folders.open(entry.path, reader) != platform::ReadFailure::none || !reader.info(opened) ||
      opened.size != info.size) {
    return;
  }
  Damage damage = Damage::none;
  const std::string text = digest_of_open_file(reader, opened.size, block, damage);
  if (damage == Damage::none) note_found(shared, i, FileStamp{opened.size, opened.mtime, text});
}

Damage check_entry(VerifyShared& shared, platform::FolderTree& folders, std::uint64_t i,
                   std::vector<char>& block) {
  const FileEntry& entry = (*shared.entries)[i];
  // Whatever the game or the player made of the player's file, it is theirs: never read, and
  // missing only where nothing at all has its name.
  if (entry.player_file) return name_is_taken(entry.full_path) ? Damage::none : Damage::missing;
  platform::FileInfo info;
  // Only a plain file reached without a link can hold the listed bytes; a FIFO or device is never
  // opened.
  if (!folders.file_info(entry.path, info) || !info.is_regular) return Damage::missing;
  if (info.size != entry.size) {
    note_other_size(shared, i, entry, info, folders, block);
    return Damage::size;
  }
  if (!shared.full_check && fast_path_decision(shared, entry, info.mtime) == Decision::intact) {
    return Damage::none;
  }
  return hash_entry(shared, i, entry, folders, block);
}

void report_failure(VerifyShared& shared, const std::string& message) {
  std::lock_guard<std::mutex> guard(shared.error_lock);
  if (!shared.stop.exchange(true)) shared.error = message;
}

void check_entries(VerifyShared& shared) {
  const std::uint64_t count = shared.entries->size();
  platform::FolderTree folders(*shared.client);
  std::vector<char> block(kHashBlockBytes);
  for (;;) {
    if ((shared.cancel != nullptr && shared.cancel->load()) || shared.stop.load()) break;
    const std::uint64_t i = shared.next_index.fetch_add(1);
    if (i >= count) break;
    run_worker_hook("verify");
    const Damage damage = check_entry(shared, folders, i, block);
    if (damage == Damage::none) {
      shared.bytes_intact += (*shared.entries)[i].size;
    } else {
      shared.dirty[i] = static_cast<std::uint8_t>(damage);
    }
    if (++shared.files_done % 256 == 0) publish_current_file(shared, (*shared.entries)[i].path);
  }
}

}  // namespace

const char* unread_reason(std::uint8_t damage) {
  switch (static_cast<Damage>(damage)) {
    case Damage::in_use:
      return "in use by another program";
    case Damage::denied:
      return "access denied";
    default:
      return "read error";
  }
}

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
