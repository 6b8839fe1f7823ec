#pragma once
// Text helpers shared by every subsystem. Pure functions: no I/O, no OS headers.
#include <string>
#include <string_view>

namespace quor {

// ASCII-only lower casing; bytes >= 0x80 (UTF-8 sequences) pass through unchanged.
std::string to_lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// The separator of the edition's own paths: "/" on Linux, "\" on Windows. Defined by the edition's
// platform folder (src/platform/*/path_separator.cpp), the only difference between the editions
// that this text library knows of.
extern const char kNativePathSeparator;

// True for a character that separates a native path's folders: "/" everywhere, and on Windows "\"
// too (on Linux "\" is an ordinary name character).
bool is_native_separator(char c);

// Joins a client folder and a relative path from the patch service. Every "/" and "\" of the
// relative path becomes the native separator, so one manifest names the same files on every
// platform; exactly one separator stands between the two parts unless the folder already ends
// with one.
std::string join_client_path(std::string_view dir, std::string_view rel);

// The folder part of a path: everything before its last "/" or "\"; empty when it has neither.
std::string parent_folder(std::string_view path);

// Removes every trailing "/" (mirror entries).
std::string strip_trailing_slashes(std::string_view text);

// Parses like strtoull(text, nullptr, 10): leading blanks skipped, stops at the first non-digit,
// no digits give 0; values that overflow saturate.
unsigned long long parse_decimal_u64(std::string_view text);

// Parses like strtol on a signed decimal integer (optional white space and sign); unparsable gives 0.
long parse_decimal_i32(std::string_view text);

// Compares dotted version labels: every maximal run of digits is one number, any other character
// only separates numbers; missing elements count as 0. Returns -1, 0 or 1.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace quor
