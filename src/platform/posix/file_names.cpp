// Every name is an ordinary name to Linux: only "/" and NUL are special, and the path rule
// refuses those itself. Letter case counts: two names that differ in it are two files.
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace quor::platform {
namespace {

// A listed path's separators, as joining it to the client folder makes them.
char on_disk(char c) { return c == '\\' ? '/' : c; }

}  // namespace

bool is_reserved_file_name(std::string_view) { return false; }

bool same_client_file(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (on_disk(a[i]) != on_disk(b[i])) return false;
  }
  return true;
}

std::size_t client_file_hash(std::string_view path) {
  // FNV-1a over the bytes as they are on disk.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(on_disk(c));
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}

}  // namespace quor::platform
