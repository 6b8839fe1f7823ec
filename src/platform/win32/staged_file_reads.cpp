// Staging files read back at chosen offsets and given another size, never through a reparse point.
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

// Each call opens and closes the file itself, so no file position carries over between calls.
// Returns -1 when the open fails or the hook refuses the read, otherwise read_full's own result.
long long read_file_at(const std::string& path, std::uint64_t offset, void* buffer,
                       std::size_t length) {
  const HANDLE file = win32::open_regular(path, false);
  if (file == INVALID_HANDLE_VALUE) return -1;
  const long long got = win32::io_allowed(testing::IoOperation::read, path)
                            ? win32::read_full(file, buffer, length, &offset)
                            : -1;
  ::CloseHandle(file);
  return got;
}

bool resize_file(const std::string& path, std::uint64_t size) {
  const HANDLE file = win32::open_regular(path, true);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends the file at the current pointer, so the pointer has to move
  // first. A size above the signed 64-bit range has turned negative by now, and the move fails.
  bool ok = win32::io_allowed(testing::IoOperation::write, path) &&
            ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
  ok = ::CloseHandle(file) && ok;
  return ok;
}

}  // namespace quor::platform
