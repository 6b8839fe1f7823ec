#include "common/text.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace quor {
namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The C library's isspace in the "C" locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Index of the first character after leading blanks and an optional sign; `negative` tells the
// sign.
std::size_t skip_blanks_and_sign(std::string_view text, bool& negative) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  return i;
}

// Every maximal run of digits as one number. The value wraps like a 32-bit signed integer would
// on the reference platform; unsigned arithmetic keeps that wrap-around well defined here.
std::vector<std::int32_t> version_numbers(std::string_view text) {
  std::vector<std::int32_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::uint32_t value = 0;
    while (i < text.size() && is_digit(text[i])) {
      value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
    }
    numbers.push_back(static_cast<std::int32_t>(value));
  }
  return numbers;
}

}  // namespace

std::string to_lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = lower_ascii(c);
  return lowered;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_native_separator(char c) { return c == '/' || c == kNativePathSeparator; }

std::string join_client_path(std::string_view dir, std::string_view rel) {
  std::string joined(dir);
  if (joined.empty() || !is_separator(joined.back())) joined += kNativePathSeparator;
  for (char c : rel) joined += is_separator(c) ? kNativePathSeparator : c;
  return joined;
}

std::string parent_folder(std::string_view path) {
  const std::size_t last = path.find_last_of("/\\");
  if (last == std::string_view::npos) return std::string();
  return std::string(path.substr(0, last));
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

unsigned long long parse_decimal_u64(std::string_view text) {
  constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
  bool negative = false;
  std::size_t i = skip_blanks_and_sign(text, negative);
  unsigned long long value = 0;
  bool overflow = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (kMax - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return kMax;
  // strtoull negates a value written with "-" in unsigned arithmetic; so does this.
  return negative ? 0ull - value : value;
}

long parse_decimal_i32(std::string_view text) {
  constexpr long long kMin = std::numeric_limits<std::int32_t>::min();
  constexpr long long kMax = std::numeric_limits<std::int32_t>::max();
  bool negative = false;
  std::size_t i = skip_blanks_and_sign(text, negative);
  long long magnitude = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Saturate early so long digit runs cannot overflow the accumulator.
    if (magnitude > kMax + 1) magnitude = kMax + 1;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value < kMin) return static_cast<long>(kMin);
  if (value > kMax) return static_cast<long>(kMax);
  return static_cast<long>(value);
}

int compare_versions(std::string_view a, std::string_view b) {
  const std::vector<std::int32_t> left = version_numbers(a);
  const std::vector<std::int32_t> right = version_numbers(b);
  const std::size_t count = left.size() > right.size() ? left.size() : right.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t x = i < left.size() ? left[i] : 0;
    const std::int32_t y = i < right.size() ? right[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace quor
