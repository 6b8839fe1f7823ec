// The per-user data folder and facts about the process's surroundings.
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

std::string data_dir() {
  std::string folder = ".\\Quor_Data";
  PWSTR known = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK &&
      known != nullptr && known[0] != L'\0') {
    folder = win32::wide_to_utf8(known) + "\\Quor";
  }
  ::CoTaskMemFree(known);
  // Only the last level: a missing Local AppData means a broken profile, and every later open in
  // the folder then fails on its own.
  ::CreateDirectoryW(win32::wide_path(folder).c_str(), nullptr);
  return folder;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace quor::platform
