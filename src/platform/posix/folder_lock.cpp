// The advisory lock on a client folder: flock(2) on the folder itself, so no lock file is left
// behind and every name of the folder meets the same lock.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(50);

}  // namespace

FolderLock::~FolderLock() { release(); }

FolderLock::Outcome FolderLock::acquire(const std::string& folder, int timeout_ms) {
  release();
  posix::create_folder_with_parents(folder, 0755);
  handle_ = posix::open_retrying(folder, O_RDONLY | O_DIRECTORY);
  if (handle_ < 0) return Outcome::unavailable;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return Outcome::acquired;
    const bool held_elsewhere = errno == EWOULDBLOCK || errno == EINTR;
    if (!held_elsewhere || std::chrono::steady_clock::now() >= deadline) {
      release();
      return held_elsewhere ? Outcome::busy : Outcome::unavailable;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void FolderLock::release() {
  // Closing the descriptor drops the lock.
  posix::close_quietly(handle_);
  handle_ = -1;
}

}  // namespace quor::platform
