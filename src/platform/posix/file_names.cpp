// Every name is an ordinary name to Linux: only "/" and NUL are special, and the path rule
// refuses those itself.
#include <string_view>

#include "platform/platform.h"

namespace quor::platform {

bool is_reserved_file_name(std::string_view) { return false; }

}  // namespace quor::platform
