#include "patch/client_lock.h"

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "patch/install_state.h"
#include "patch/sha256.h"

namespace quor::patch {
namespace {

// How long a run waits for another launcher's run on the same folder to end.
constexpr int kFolderLockWaitMs = 5000;

using Outcome = platform::FolderLock::Outcome;

// The lock file of a client folder in the data folder. A digest makes any path a short, safe file
// name; the canonical path makes every name of the folder (relative, through links) one name.
std::string client_lock_path(const std::string& client_dir) {
  const std::string canonical = platform::canonical_path(client_dir);
  return platform::data_dir() + "/locks/" + sha256_hex(canonical.data(), canonical.size()) +
         ".lock";
}

int time_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, static_cast<long long>(left.count())));
}

}  // namespace

bool lock_client_folder(RunState& run, ClientFolderLock& lock) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kFolderLockWaitMs);
  // The folder first: it is created when missing, and its canonical path is then its own.
  const Outcome on_folder = lock.folder.acquire(run.params.client_dir, kFolderLockWaitMs);
  Outcome in_folder = Outcome::unavailable;
  Outcome on_path = Outcome::unavailable;
  if (on_folder != Outcome::busy) {
    in_folder = lock.in_folder.acquire(join_client_path(run.params.client_dir, kLockFileName),
                                       time_left(deadline));
  }
  if (on_folder != Outcome::busy && in_folder != Outcome::busy) {
    const std::string lock_file = client_lock_path(run.params.client_dir);
    platform::create_directory(parent_folder(lock_file));
    on_path = lock.by_path.acquire(lock_file, time_left(deadline));
  }
  if (on_folder == Outcome::busy || in_folder == Outcome::busy || on_path == Outcome::busy) {
    fail(run, "Another launcher is updating this client folder: " + run.params.client_dir);
    return false;
  }
  if (on_folder == Outcome::unavailable && in_folder == Outcome::unavailable &&
      on_path == Outcome::unavailable) {
    fail(run, "Cannot lock this client folder against other launchers: " + run.params.client_dir);
    return false;
  }
  return true;
}

}  // namespace quor::patch
