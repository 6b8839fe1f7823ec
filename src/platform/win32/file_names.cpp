// The names Windows will not store as written: devices, trailing dots and blanks, 8.3 short
// names, and the characters it refuses. And the one file a name leads to, letter case ignored.
#include <string_view>

#include "common/windows_case.h"
#include "common/windows_names.h"
#include "platform/platform.h"

namespace quor::platform {

bool is_reserved_file_name(std::string_view name) { return !windows_name_refusal(name).empty(); }

bool same_client_file(std::string_view a, std::string_view b) { return same_windows_file(a, b); }

std::size_t client_file_hash(std::string_view path) { return windows_file_hash(path); }

}  // namespace quor::platform
