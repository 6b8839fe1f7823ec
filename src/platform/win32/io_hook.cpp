// The file helpers ask the test hook before each watched operation; a failure it plays is both
// errno and Windows' last error.
#include <cerrno>

#include "platform/io_hook_registry.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

bool win32::io_allowed(testing::IoOperation operation, const std::string& path) {
  const int error = io_hook_error(operation, path);
  if (error == 0) return true;
  // Hooks speak errno; a full disk is what the tests mostly play, and a rename to another file
  // system the tests of a move.
  errno = error;
  ::SetLastError(error == ENOSPC  ? ERROR_DISK_FULL
                 : error == EXDEV ? ERROR_NOT_SAME_DEVICE
                                  : ERROR_WRITE_FAULT);
  return false;
}

}  // namespace quor::platform
