#pragma once
// Command lines for CreateProcessW, quoted so that the started program's CommandLineToArgvW (or
// its C runtime) splits them back into exactly the given words.
#include <string>
#include <vector>

namespace quor::platform::win32 {

std::wstring quote_argument(const std::wstring& argument);
std::wstring command_line_of(const std::vector<std::string>& argv);

}  // namespace quor::platform::win32
