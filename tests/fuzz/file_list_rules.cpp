/*
 * Turns listed paths into keys that drop differences of letter case and separator, and checks a
 * whole list through those keys. The entries are walked once, each checked alone while its key and
 * size are collected. The total and the search for files used as folders come after, since both
 * need the complete list.
 */
#include "file_list_rules.h"

#include <set>

#include "common/text.h"
#include "common/windows_case.h"
#include "harness.h"
#include "patch/path_rules.h"

namespace quor::fuzz {

std::u32string windows_file_key(const std::string& path) {
  std::u32string key;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x80) {
      const bool upper = byte >= 'A' && byte <= 'Z';
      key += byte == '\\' ? U'/' : static_cast<char32_t>(upper ? byte - 'A' + 'a' : byte);
      ++i;
      continue;
    }
    // The sequence's length from its lead byte, then a check of every condition that makes it
    // well-formed UTF-8 (RFC 3629's table of byte ranges).
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // The length test must come before the loop below, which reads up to path[i + length - 1].
    bool valid = length > 1 && byte >= 0xC2 && byte <= 0xF4 && i + length <= path.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(path[i + k]);
      unsigned char low = 0x80, high = 0xBF;
      // The second byte's narrower ranges shut out overlong forms (E0, F0), surrogates (ED) and
      // values above 0x10FFFF (F4).
      if (k == 1 && byte == 0xE0) low = 0xA0;
      if (k == 1 && byte == 0xED) high = 0x9F;
      if (k == 1 && byte == 0xF0) low = 0x90;
      if (k == 1 && byte == 0xF4) high = 0x8F;
      valid = next >= low && next <= high;
    }
    if (!valid) {
      // One byte is consumed, so the bytes after it are tried again as starts of their own.
      key += static_cast<char32_t>(0x110000 + byte);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: for C3 A9, C3 & 0x1F is 3, and (3 << 6) | 0x29 gives
    // 0xE9.
    char32_t code = byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (path[i + k] & 0x3F);
    key += windows_upcase(code);
    i += length;
  }
  return key;
}

namespace {

// The launcher's own entries at the top of the client folder, spelled out here again.
bool names_launcher_state(const std::u32string& key) {
  // Without a separator find() gives npos, and the whole key is the top name.
  const std::u32string top = key.substr(0, key.find(U'/'));
  return top == U".quor_staging" || top == U".quor_version" || top == U".quor_version.tmp" ||
         top == U".quor_lock";
}

// A folder of the path, with or without its separator, that the list also names as a file.
bool inside_a_listed_file(const std::u32string& key, const std::set<std::u32string>& files) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != U'/') continue;
    if (files.count(key.substr(0, i)) != 0) return true;
    // For "a/b" this looks up "a/" after "a"; the bound keeps a key that ends in a separator from
    // matching itself.
    if (i + 1 < key.size() && files.count(key.substr(0, i + 1)) != 0) return true;
  }
  return false;
}

}  // namespace

void require_sound_file_list(const std::vector<patch::FileEntry>& entries, std::uint64_t total,
                             const std::string& client_dir) {
  std::uint64_t sum = 0;
  std::set<std::u32string> files;
  for (const patch::FileEntry& entry : entries) {
    require(patch::is_safe_manifest_path(entry.path), "every listed path is safe");
    require(!names_launcher_state(windows_file_key(entry.path)),
            "no listed path names the launcher's own state");
    require(files.insert(windows_file_key(entry.path)).second,
            "no two listed paths name one file");
    require(entry.full_path == join_client_path(client_dir, entry.path),
            "the full path is the path inside the client folder");
    require(entry.player_file || windows_file_key(entry.path) != U"setting.ini",
            "the game's settings file is always the player's");
    sum += entry.size;
  }
  require(sum == total, "the total is the sum of the sizes");
  // A second pass, because a file may be listed after the paths that lie inside it.
  for (const std::u32string& key : files) {
    require(!inside_a_listed_file(key, files), "no listed path lies inside another listed file");
  }
}

}  // namespace quor::fuzz
