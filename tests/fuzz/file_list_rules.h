#pragma once
// What every file list the engine accepts must satisfy, whichever document it came from.
#include <cstdint>
#include <string>
#include <vector>

#include "patch/verify/file_list.h"

namespace quor::fuzz {

// The file a path names where letter case does not count (upper-cased as Windows does it) and
// either separator works, worked out here apart from the engine's own walk over the bytes: one
// unit per character, ASCII letters lower-cased, and one unit above every code point for each
// byte that is not well-formed UTF-8.
std::u32string windows_file_key(const std::string& path);

// Each path may be touched, is none of the launcher's own names, names a file no other path names
// and lies inside no other listed file, and its full path is that path inside `client_dir`; the
// game's settings file is the player's whatever the list says; the total is the sum of the sizes
// (wrapping as the engine's does).
void require_sound_file_list(const std::vector<patch::FileEntry>& entries, std::uint64_t total,
                             const std::string& client_dir);

}  // namespace quor::fuzz
