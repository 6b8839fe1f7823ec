// Advisory locks: flock(2) on a folder itself (no lock file is left in it, and every name of the
// folder meets the same lock) or on a lock file, and an open-file byte-range lock on a lock file
// that the Windows edition under Wine meets too.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

// Keeps `fd` only when it is a plain file: a lock file is never a FIFO, a device or a folder.
int only_plain_file(int fd) {
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    posix::close_quietly(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// A lock file is opened without following a link, and without blocking should a FIFO sit in its
// place; it is never written.
int open_lock_file(const std::string& path) {
  return only_plain_file(
      posix::open_retrying(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
}

// A lock file others may lock as well: made readable and writable by whoever may write the folder
// (less the file-creation mask). A file another user made and keeps to themselves is still locked,
// for reading: a read lock excludes every writer's lock, Wine's among them.
int open_range_lock_file(const std::string& path) {
  int fd = posix::open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0 && errno == EACCES) fd = posix::open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  return only_plain_file(fd);
}

// flock through the test seam, which can fail it the way a file system without locks does.
bool try_lock(int fd, const std::string& path) {
  if (!posix::io_allowed(testing::IoOperation::lock, path)) return false;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The first byte, as the Windows edition locks it with LockFileEx (offset 0, length 1), which Wine
// carries out as fcntl(F_SETLK) on that byte. An open-file lock conflicts with those and belongs
// to this descriptor alone, so two lock objects of one process exclude each other too.
bool try_range_lock(int fd, const std::string& path) {
  if (!posix::io_allowed(testing::IoOperation::lock, path)) return false;
  const int mode = ::fcntl(fd, F_GETFL);
  struct flock range {};
  range.l_type = (mode & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
  // A lock held elsewhere answers EAGAIN or EACCES; keep EWOULDBLOCK as the one "busy" errno.
  if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
  return false;
}

// True when `path` still names the folder or file open as `fd`.
bool still_named_by(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void close_handle(std::intptr_t& handle) {
  // Closing the descriptor drops the lock.
  posix::close_quietly(static_cast<int>(handle));
  handle = -1;
}

// Opens `path` with `open` and waits for its lock until `timeout_ms` has passed; `handle` holds
// the locked descriptor on success, -1 otherwise.
Outcome wait_for_lock(std::intptr_t& handle, const std::string& path,
                      int (*open)(const std::string&), int timeout_ms,
                      bool (*lock)(int, const std::string&) = try_lock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (handle < 0) {
      handle = open(path);
      if (handle < 0) return Outcome::unavailable;
    }
    bool replaced = false;
    const int fd = static_cast<int>(handle);
    if (lock(fd, path)) {
      if (still_named_by(fd, path)) return Outcome::acquired;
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

FileRangeLock::~FileRangeLock() { release(); }

Outcome FileRangeLock::acquire(const std::string& path, int timeout_ms) {
  release();
  path_ = path;
  return wait_for_lock(handle_, path, open_range_lock_file, timeout_ms, try_range_lock);
}

void FileRangeLock::release() {
  // Removed while still held, and only while its name is still this file: a launcher that opened
  // it meanwhile finds the name gone once it gets the lock, and locks the new file of that name.
  if (handle_ >= 0 && still_named_by(static_cast<int>(handle_), path_)) ::unlink(path_.c_str());
  close_handle(handle_);
}

}  // namespace quor::platform
