#include "common/windows_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quor {
namespace {

// Every `step`-th code point from `first` to `last` upper-cases to itself plus `delta` (modulo
// 0x10000); those in between, with a step of 2, are their own. Sorted, never overlapping.
struct UpcaseRange {
  std::uint16_t first;
  std::uint16_t last;
  std::uint16_t step;
  std::uint16_t delta;
};

constexpr UpcaseRange kUpcaseRanges[] = {
#include "common/windows_upcase_table.inc"
};

// A byte that is not part of a UTF-8 sequence stands for itself in a path's key, above every
// code point so that it never meets a character.
constexpr char32_t kLoneByte = 0x110000;

// The key of an ASCII byte: letters lower-cased, "\" made "/". Which way ASCII letters fold does
// not matter, so long as it is one way: nothing outside ASCII folds into ASCII.
unsigned char ascii_key(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
  return c == '\\' ? '/' : c;
}

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The code point of the UTF-8 sequence at `text[i]` (a byte >= 0x80), `i` moved past it; or, for
// a byte that starts no well-formed sequence (a stray continuation byte, a cut or overlong
// sequence, a surrogate), kLoneByte + that byte, `i` moved past that byte alone.
char32_t decode_at(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const char32_t lone = kLoneByte + lead;
  std::size_t extra = 0;
  char32_t least = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, least = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, least = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, least = 0x10000, value = lead & 0x07;
  }
  if (extra == 0 || text.size() - i <= extra) {
    ++i;
    return lone;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return lone;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return lone;
  }
  i += extra + 1;
  return value;
}

// The key unit of the non-ASCII text at `text[i]`, `i` moved past it. Kept out of line: paths
// are nearly all ASCII, and the loops over them stay small without it.
[[gnu::noinline]] char32_t non_ascii_unit_at(std::string_view text, std::size_t& i) {
  const char32_t unit = decode_at(text, i);
  return unit < kLoneByte ? windows_upcase(unit) : unit;
}

// The key unit at `text[i]`, `i` moved past it.
inline char32_t key_unit_at(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c >= 0x80) return non_ascii_unit_at(text, i);
  ++i;
  return ascii_key(c);
}

}  // namespace

char32_t windows_upcase(char32_t c) {
  if (c > 0xFFFF) return c;
  const auto after = std::upper_bound(
      std::begin(kUpcaseRanges), std::end(kUpcaseRanges), c,
      [](char32_t code, const UpcaseRange& range) { return code < range.first; });
  if (after == std::begin(kUpcaseRanges)) return c;
  const UpcaseRange& range = *std::prev(after);
  if (c > range.last || (c - range.first) % range.step != 0) return c;
  return static_cast<char16_t>(c + range.delta);
}

bool same_windows_file(std::string_view a, std::string_view b) {
  // ASCII first, on a road of its own: ASCII paths of two lengths never name one file, and ASCII
  // paths of one length are compared byte by byte, up to the first byte beyond ASCII if any.
  if (a.size() != b.size() && is_ascii(a) && is_ascii(b)) return false;
  std::size_t i = 0;
  if (a.size() == b.size()) {
    for (; i < a.size(); ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if ((x | y) >= 0x80) break;
      if (ascii_key(x) != ascii_key(y)) return false;
    }
  }
  std::size_t j = i;
  while (i < a.size() && j < b.size()) {
    if (key_unit_at(a, i) != key_unit_at(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::size_t windows_file_hash(std::string_view path) {
  // FNV-1a over the key's units: for an ASCII path, over the bytes of its key.
  std::uint64_t hash = 14695981039346656037ull;
  std::size_t i = 0;
  while (i < path.size()) {
    hash ^= key_unit_at(path, i);
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}

}  // namespace quor
