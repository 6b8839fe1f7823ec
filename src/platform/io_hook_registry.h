#pragma once
// The one test hook of the file helpers, shared by both editions' platform files; never included
// outside src/platform.
#include <string>

#include "platform/platform.h"

namespace quor::platform {

// What the installed hook (if any) answers for `operation` on `path`: 0 lets it go ahead, anything
// else is the errno value the operation fails with.
int io_hook_error(testing::IoOperation operation, const std::string& path);

}  // namespace quor::platform
