/*
 * Wraps Linux file calls so that callers get whole transfers, or descriptors already checked to be
 * regular files. Opening goes through two retry loops, one for general paths and one that also
 * rejects anything but a regular file, and both set close-on-exec. The path-based openers and the
 * folder sync ask the test hook first, so a played failure returns before the file system is
 * touched. The transfer loops work on a descriptor the caller still owns and must close.
 */
#include "platform/posix/posix_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quor::platform::posix {

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Cutting at index 0 would give an empty string, so "/x" yields the root itself.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Earlier rounds may already have written part of the data, so false does not mean the file
      // is unchanged.
      return false;
    }
    // A short write moves on to the rest: if 60 of 100 bytes went out, the next call starts at
    // byte 60 and asks for 40.
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t written = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      // A zero result sets no errno and makes no progress, so the loop ends here with an error of
      // its own instead of spinning.
      errno = EIO;
      return false;
    }
    bytes += written;
    offset += static_cast<std::uint64_t>(written);
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

namespace {

// Reads until `length` bytes, the end of the file or an error; EINTR is retried.
template <typename ReadSome>
long long read_loop(void* buffer, std::size_t length, ReadSome read_some) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  while (total < length) {
    // The callback also gets the count so far, which positioned reads need because pread does not
    // move the file position.
    const ssize_t got = read_some(bytes + total, length - total, total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file is not an error: the caller sees it as a count below the requested length.
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(total);
}

}  // namespace

long long read_full(int fd, void* buffer, std::size_t length) {
  return read_loop(buffer, length, [fd](unsigned char* at, std::size_t left, std::size_t) {
    return ::read(fd, at, left);
  });
}

long long read_full_at(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
  return read_loop(buffer, length, [fd, offset](unsigned char* at, std::size_t left,
                                                std::size_t done) {
    // With offset 100 and 30 bytes already in, the next read starts at 130.
    return ::pread(fd, at, left, static_cast<off_t>(offset + done));
  });
}

void sync_folder(const std::string& folder) {
  if (!io_allowed(testing::IoOperation::sync_folder, folder)) return;
  const int fd = open_retrying(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int open_retrying(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opened with O_NONBLOCK (a FIFO with no peer would otherwise wait for ever); the descriptor is
// kept only for a regular file, and the flag cleared again.
int open_regular_at(int dir_fd, const std::string& path, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which could change errno; a failed fstat is reported as EINVAL too.
    errno = EINVAL;
    return -1;
  }
  // I/O on a regular file never blocks anyway; clear the flag so it behaves as usual.
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

int open_regular_for_reading_at(int dir_fd, const std::string& path, int flags) {
  const int fd = open_regular_at(dir_fd, path, flags | O_RDONLY | O_NOATIME);
  // Only EPERM can come from O_NOATIME on another user's file; any other failure would recur, so
  // it is returned at once.
  if (fd >= 0 || errno != EPERM) return fd;
  return open_regular_at(dir_fd, path, flags | O_RDONLY);
}

int open_regular_for_reading(const std::string& path) {
  if (!io_allowed(testing::IoOperation::open_for_read, path)) return -1;
  return open_regular_for_reading_at(AT_FDCWD, path, 0);
}

int open_regular_for_writing(const std::string& path) {
  if (!io_allowed(testing::IoOperation::open_for_write, path)) return -1;
  // There is no O_TRUNC, so the existing contents stay until the caller overwrites them.
  return open_regular_at(AT_FDCWD, path, O_WRONLY | O_NOFOLLOW);
}

int create_fresh_file(const std::string& path, unsigned mode) {
  if (!io_allowed(testing::IoOperation::open_for_write, path)) return -1;
  // unlink removes a link itself, never its target; a folder of that name stays and makes the
  // exclusive create below fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return -1;
  }
  // If another process creates the name after the unlink, O_EXCL makes this fail rather than open
  // that entry.
  return open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

bool same_folder(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         S_ISDIR(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool create_folder_with_parents(const std::string& folder, unsigned mode) {
  // Starting at 1 skips the leading slash: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4. Results
  // are ignored because existing levels fail with EEXIST; the stat below decides.
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), mode);
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileInfo file_info_of(const struct stat& st) {
  FileInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = filetime_from_unix(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return info;
}

void close_quietly(int fd) {
  // A close interrupted by a signal has still released the descriptor on Linux; never retry it.
  if (fd >= 0) ::close(fd);
}

}  // namespace quor::platform::posix
