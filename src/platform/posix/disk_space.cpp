// Free space of a file system.
#include "platform/posix/disk_space.h"

#include <string>

#include "platform/platform.h"

namespace quor::platform {

// Turns statvfs figures into bytes, widening both factors to 64 bits before multiplying: 1000
// blocks of 4096 give 4096000.
std::uint64_t posix::free_bytes(const struct statvfs& figures) {
  return static_cast<std::uint64_t>(figures.f_bavail) *
         static_cast<std::uint64_t>(figures.f_frsize);
}

bool free_disk_space(const std::string& path, std::uint64_t& bytes) {
  struct statvfs figures {};
  // On failure `bytes` keeps the caller's value.
  if (::statvfs(path.c_str(), &figures) != 0) return false;
  bytes = posix::free_bytes(figures);
  return true;
}

}  // namespace quor::platform
