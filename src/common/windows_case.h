#pragma once
// Letter case as Windows folds it in file names, and with it the one file that a relative path
// names there. Windows (and Wine, as it shows a Linux folder to Windows programs) finds "Ä.dat"
// when asked for "ä.dat": a list that names both would have every run rewrite one file with two
// contents. Both editions refuse such a list, and the publisher refuses to publish one.
#include <cstddef>
#include <string_view>

namespace quor {

// The upper-case form of code point `c` in Windows' comparison of file names: a one-to-one
// mapping of characters of the Basic Multilingual Plane (tools/windows_case/make_upcase_table.py
// says which, and why); any other code point is its own. Nothing folds into two characters ("ß"
// and "SS" are two names) and nothing outside ASCII folds into ASCII (dotless "ı" is not "I").
char32_t windows_upcase(char32_t c);

// The file a relative path names on a file system that ignores letter case the way Windows does
// and takes "\" as a separator: two paths name one file when they are equal once every character
// is upper-cased by `windows_upcase` and every "\" is made "/". Bytes that are not UTF-8 count
// as themselves, each unequal to any character. Computed in place, with ASCII on a path of its
// own: a list of 100,000 files would otherwise make as many folded copies.
bool same_windows_file(std::string_view a, std::string_view b);
// A hash that agrees with `same_windows_file`.
std::size_t windows_file_hash(std::string_view path);

// For hashed containers of paths (string views).
struct WindowsFileHash {
  std::size_t operator()(std::string_view path) const { return windows_file_hash(path); }
};
struct SameWindowsFile {
  bool operator()(std::string_view a, std::string_view b) const { return same_windows_file(a, b); }
};

}  // namespace quor
