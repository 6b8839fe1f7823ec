// Advisory locks: flock(2) on a folder itself (no lock file is left in it, and every name of the
// folder meets the same lock) or on a lock file.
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

using Outcome = FolderLock::Outcome;

constexpr auto kRetryPause = std::chrono::milliseconds(50);

void create_folder_levels(const std::string& folder) {
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0755);
  }
}

int open_folder(const std::string& folder) {
  return posix::open_retrying(folder, O_RDONLY | O_DIRECTORY);
}

// A lock file is opened without following a link, and without blocking should a FIFO sit in its
// place; it is never written. Anything but a plain file there is refused.
int open_lock_file(const std::string& path) {
  const int fd = posix::open_retrying(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    posix::close_quietly(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// flock through the test seam, which can fail it the way a file system without locks does.
bool try_lock(int fd, const std::string& path) {
  if (!posix::io_allowed(testing::IoOperation::lock, path)) return false;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// True when `path` still names the folder or file open as `fd`.
bool still_named_by(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void close_handle(int& handle) {
  // Closing the descriptor drops the lock.
  posix::close_quietly(handle);
  handle = -1;
}

// Opens `path` with `open` and waits for its lock until `timeout_ms` has passed; `handle` holds
// the locked descriptor on success, -1 otherwise.
Outcome wait_for_lock(int& handle, const std::string& path, int (*open)(const std::string&),
                      int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (handle < 0) {
      handle = open(path);
      if (handle < 0) return Outcome::unavailable;
    }
    bool replaced = false;
    if (try_lock(handle, path)) {
      if (still_named_by(handle, path)) return Outcome::acquired;
      // Moved away (or deleted) while we waited: the one the path names now is what the caller
      // works on, so that is the one to lock.
      replaced = true;
      close_handle(handle);
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      // No lock to be had here at all (ENOLCK: NFS without a lock service, say): never "acquired".
      close_handle(handle);
      return Outcome::unavailable;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close_handle(handle);
      return Outcome::busy;
    }
    if (!replaced) std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

FolderLock::~FolderLock() { release(); }

Outcome FolderLock::acquire(const std::string& folder, int timeout_ms) {
  release();
  create_folder_levels(folder);
  return wait_for_lock(handle_, folder, open_folder, timeout_ms);
}

void FolderLock::release() { close_handle(handle_); }

FileLock::~FileLock() { release(); }

Outcome FileLock::acquire(const std::string& path, int timeout_ms) {
  release();
  return wait_for_lock(handle_, path, open_lock_file, timeout_ms);
}

void FileLock::release() { close_handle(handle_); }

}  // namespace quor::platform
