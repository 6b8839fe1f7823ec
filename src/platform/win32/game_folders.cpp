// Where a game may go on Windows. The launcher sits beside its game there (the game's installer
// puts both in one folder), so that folder is also the default; only the system's own Windows
// folder is never taken for a game.
#include <windows.h>

#include <cwctype>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

namespace {

// The path as Windows resolves it (links and junctions followed where the path exists), in one
// letter case for comparison: Windows' file names are case-insensitive.
std::wstring comparable_path(const std::wstring& path) {
  std::wstring resolved;
  const HANDLE folder = win32::open_folder(path);
  if (folder != INVALID_HANDLE_VALUE) {
    resolved = win32::final_path_of(folder);
    ::CloseHandle(folder);
  }
  if (resolved.empty()) resolved = win32::full_path_of(path);
  while (resolved.size() > 3 && resolved.back() == L'\\') resolved.pop_back();
  for (wchar_t& c : resolved) c = static_cast<wchar_t>(std::towlower(c));
  return resolved;
}

bool is_at_or_below(const std::wstring& path, const std::wstring& folder) {
  return !folder.empty() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == L'\\' || folder.back() == L'\\');
}

}  // namespace

std::string default_game_folder(const std::string& launcher_dir, const std::string&) {
  return launcher_dir;
}

bool is_system_folder(const std::string& path) {
  wchar_t windows[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length > MAX_PATH) return false;
  return is_at_or_below(comparable_path(win32::wide_path(path)),
                        comparable_path(std::wstring(windows, length)));
}

bool can_write_folder(const std::string& path) {
  FileInfo info;
  if (!file_info(path, info) || !info.is_directory) return false;
  // Windows' access rules (ACLs, a read-only medium, virtualised Program Files) are only known by
  // trying: a file of our own, gone again when its handle closes.
  const std::wstring probe = win32::wide_path(path) + L"\\.quor_write_probe_" +
                             std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  const HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

}  // namespace quor::platform
