// Free space of a file system.
#include <sys/statvfs.h>

#include <string>

#include "platform/platform.h"

namespace quor::platform {

bool free_disk_space(const std::string& path, std::uint64_t& bytes) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return false;
  // The blocks an unprivileged user may still take: the file system's reserve is not the player's.
  bytes = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
  return true;
}

}  // namespace quor::platform
