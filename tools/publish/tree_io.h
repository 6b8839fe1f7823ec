#pragma once
// File access of the publisher. Every file of the service tree is written atomically so that a
// web server never hands out half a file, and durably so that after a crash release.json never
// names a document that did not reach the disk.
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::publish {

// Writes `bytes` to `path` + ".tmp", flushes it to the disk and renames it over `path`; creates
// missing parent folders. `executable` gives the file mode 0755. Throws PublishError naming the
// file.
void write_file_atomically(const std::string& path, std::string_view bytes,
                           bool executable = false);

// write_file_atomically unless `path` already holds exactly `bytes`. Returns true when it wrote.
bool write_if_changed(const std::string& path, std::string_view bytes, bool executable = false);

// Throws PublishError naming the file when it is missing, unreadable or larger than `max_bytes`.
std::string read_whole_file(const std::string& path, std::uint64_t max_bytes);

// The bytes of `path` when it is a readable regular file of at most `max_bytes`; false otherwise.
bool read_file_if_present(const std::string& path, std::uint64_t max_bytes, std::string& bytes);

// True when `path` is a regular file holding exactly `bytes`.
bool file_has_content(const std::string& path, std::string_view bytes);

// Flushes everything written so far on the file system holding `dir` (renames included), so that
// what is written next cannot reach the disk before it. Throws PublishError.
void flush_tree(const std::string& dir);

}  // namespace quor::publish
