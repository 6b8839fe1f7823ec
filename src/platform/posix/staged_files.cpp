// Files filled piece by piece at chosen offsets and read back, batched renames, and removal of a
// whole tree.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {

bool create_file_of_size(const std::string& path, std::uint64_t size) {
  const int fd = posix::create_fresh_file(path, 0644);
  if (fd < 0) return false;
  // A sparse file: no byte is written twice, and the pieces may arrive in any order.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool write_file_at(const std::string& path, std::uint64_t offset, const void* data,
                   std::size_t length) {
  const int fd = posix::open_regular_for_writing(path);
  if (fd < 0) return false;
  bool ok = posix::io_allowed(testing::IoOperation::write, path) &&
            posix::write_all_at(fd, offset, data, length);
  // Start the write-back now, while the network still has the upper hand: the sync before the
  // file replaces its target then waits for little, and dirty pages never pile up.
  if (ok && length > 0) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
  }
  ok = ::close(fd) == 0 && ok;
  return ok;
}

bool sync_file(const std::string& path) {
  const int fd = posix::open_regular_for_writing(path);
  if (fd < 0) return false;
  const bool synced =
      posix::io_allowed(testing::IoOperation::sync, path) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return synced && closed;
}

long long read_file_at(const std::string& path, std::uint64_t offset, void* buffer,
                       std::size_t length) {
  if (!posix::io_allowed(testing::IoOperation::open_for_read, path)) return -1;
  const int fd = posix::open_regular_at(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return -1;
  const long long got = posix::io_allowed(testing::IoOperation::read, path)
                            ? posix::read_full_at(fd, offset, buffer, length)
                            : -1;
  posix::close_quietly(fd);
  return got;
}

bool resize_file(const std::string& path, std::uint64_t size) {
  const int fd = posix::open_regular_for_writing(path);
  if (fd < 0) return false;
  bool ok = posix::io_allowed(testing::IoOperation::write, path) &&
            ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

bool rename_file(const std::string& from, const std::string& to, std::uint32_t* error_code) {
  if (!posix::io_allowed(testing::IoOperation::rename, to) ||
      ::rename(from.c_str(), to.c_str()) != 0) {
    if (error_code != nullptr) *error_code = static_cast<std::uint32_t>(errno);
    return false;
  }
  return true;
}

void sync_folder(const std::string& folder) { posix::sync_folder(folder); }

void remove_tree(const std::string& path) {
  // remove_all never follows a link: a link planted inside is removed, not what it points at.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace quor::platform
