#include "platform/win32/command_line.h"

#include "platform/win32/win32_io.h"

namespace quor::platform::win32 {

std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  // Backslashes count only before a quote: doubled there, and one more escapes the quote.
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::wstring command_line_of(const std::vector<std::string>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    // The program's own name always in quotes, as Windows' launchers write it.
    line += i == 0 ? L"\"" + wide_path(argv[0]) + L"\"" : quote_argument(utf8_to_wide(argv[i]));
  }
  return line;
}

}  // namespace quor::platform::win32
