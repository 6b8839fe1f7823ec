#pragma once
// The verification workers: each claims the next listed file, decides from its metadata and the
// fast-path rules whether it must be read, hashes it when needed, and records the outcome in the
// per-entry arrays (each element written by exactly one worker).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "patch/verify/file_list.h"
#include "patch/install_state.h"
#include "patch/worker_group.h"
#include "platform/platform.h"

namespace quor::patch {

// Why a listed file needs repair, kept as its flag in VerifyShared::dirty (0: intact). `missing`
// also stands for anything but a plain file reached without a link. The last three say that the
// file could not be read, which says nothing of its bytes: such a file is neither repaired nor
// counted as intact.
enum class Damage : std::uint8_t {
  none = 0,
  missing = 1,
  size = 2,
  content = 3,
  in_use = 4,      // another program holds it without sharing it
  denied = 5,      // this user may not read it
  read_error = 6,  // the system or the disk failed the read
};

// The file could not be read: it is not known to differ from the listed one.
inline bool is_unread(std::uint8_t damage) {
  return damage >= static_cast<std::uint8_t>(Damage::in_use);
}
// The file is known not to be the listed one, so a repair replaces it.
inline bool needs_repair(std::uint8_t damage) { return damage != 0 && !is_unread(damage); }
// Why a file could not be read, in words: "in use by another program".
const char* unread_reason(std::uint8_t damage);

struct VerifyShared {
  // Read-only while the workers run.
  const std::vector<FileEntry>* entries = nullptr;
  // The client folder, held open: every file is reached from it, never through a link.
  const platform::HeldFolder* client = nullptr;
  const StampTable* stamps = nullptr;
  std::string installed_version;
  // False when a version marker exists but could not be read: nothing may then be taken on trust
  // from the version, since an empty text would accept every file of the right size.
  bool installed_version_known = true;
  std::string game_version;
  bool full_check = false;
  const std::atomic<bool>* cancel = nullptr;
  // Set when starting the workers failed or a worker failed; the others then stop.
  std::atomic<bool> stop{false};
  std::mutex error_lock;
  std::string error;  // the first worker failure's message

  // Per-entry results.
  std::unique_ptr<std::uint8_t[]> dirty;  // a Damage
  // Files found with other bytes than listed whose bytes the check knows: their digest taken in
  // this run, or a stamp of their present size and time vouching for it. Entry index -> what was
  // found. Any worker, under found_lock.
  std::mutex found_lock;
  std::vector<std::pair<std::size_t, FileStamp>> found;
  std::unique_ptr<std::uint8_t[]> hashed_ok;
  std::unique_ptr<std::uint64_t[]> hashed_mtime;

  std::atomic<std::int32_t> active_workers{0};
  std::atomic<std::uint64_t> next_index{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes_hashed{0};
  std::atomic<std::uint64_t> bytes_intact{0};

  std::mutex current_file_lock;
  std::string current_file;

  Wakeup all_done;  // notified when the last worker leaves
};

void prepare_verify_shared(VerifyShared& shared, std::size_t entry_count);

// Thread body of one verification worker.
void verify_worker(VerifyShared& shared);

// 0 for an empty list; else the hardware thread count raised to 2 and capped at 8.
int verify_worker_count(std::size_t entry_count, unsigned hardware_threads);

}  // namespace quor::patch
