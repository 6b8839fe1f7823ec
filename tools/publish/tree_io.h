#pragma once
// File access of the publisher. Every file of the service tree is written atomically so that a
// web server never hands out half a file.
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::publish {

// Writes `bytes` to `path` + ".tmp" and renames it over `path`; creates missing parent folders.
// `executable` gives the file mode 0755. Throws PublishError naming the file.
void write_file_atomically(const std::string& path, std::string_view bytes,
                           bool executable = false);

// Throws PublishError naming the file when it is missing, unreadable or larger than `max_bytes`.
std::string read_whole_file(const std::string& path, std::uint64_t max_bytes);

// True when `path` is a regular file holding exactly `bytes`.
bool file_has_content(const std::string& path, std::string_view bytes);

}  // namespace quor::publish
