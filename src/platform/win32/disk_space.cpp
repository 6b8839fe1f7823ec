// Free space of a volume.
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

bool free_disk_space(const std::string& path, std::uint64_t& bytes) {
  std::wstring folder = win32::wide_path(path);
  // A share (\\server\share) is only accepted with a trailing backslash; any folder takes one.
  if (folder.empty() || folder.back() != L'\\') folder += L'\\';
  ULARGE_INTEGER available{};
  // The bytes available to this user, within any quota, not the volume's whole free space.
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return false;
  bytes = static_cast<std::uint64_t>(available.QuadPart);
  return true;
}

}  // namespace quor::platform
