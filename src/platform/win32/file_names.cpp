// The names Windows will not store as written: devices, trailing dots and blanks, 8.3 short
// names, and the characters it refuses.
#include <string_view>

#include "common/windows_names.h"
#include "platform/platform.h"

namespace quor::platform {

bool is_reserved_file_name(std::string_view name) { return !windows_name_refusal(name).empty(); }

}  // namespace quor::platform
