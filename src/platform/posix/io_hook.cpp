// The file helpers ask the test hook before each watched operation; a failure it plays is errno.
#include <cerrno>

#include "platform/io_hook_registry.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {

bool posix::io_allowed(testing::IoOperation operation, const std::string& path) {
  const int error = io_hook_error(operation, path);
  if (error == 0) return true;
  errno = error;
  return false;
}

}  // namespace quor::platform
