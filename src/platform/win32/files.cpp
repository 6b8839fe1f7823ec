// File and folder metadata, deletion, rename-replace and the install copy of an executable.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

bool file_info(const std::string& path, FileInfo& info) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win32::wide_path(path).c_str(), GetFileExInfoStandard, &data)) {
    return false;
  }
  const bool reparse = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  const bool directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  // A reparse point is never taken for what it leads to: a junction is no folder of ours and a
  // link no plain file, so whatever stands there is replaced by a real file.
  info.is_directory = directory && !reparse;
  info.is_regular = !directory && !reparse && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.mtime = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
               data.ftLastWriteTime.dwLowDateTime;
  return true;
}

bool path_exists(const std::string& path) {
  return ::GetFileAttributesW(win32::wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_symbolic_link(const std::string& path) {
  return win32::is_reparse_point(win32::wide_path(path));
}

bool create_directory(const std::string& path) {
  return ::CreateDirectoryW(win32::wide_path(path).c_str(), nullptr) != 0;
}

bool delete_file(const std::string& path) { return win32::delete_entry(win32::wide_path(path)); }

bool delete_file_or_empty_folder(const std::string& path) {
  const std::wstring wide = win32::wide_path(path);
  return win32::delete_entry(wide) || ::RemoveDirectoryW(wide.c_str()) != 0;
}

bool replace_file(const std::string& from, const std::string& to, std::uint32_t* error_code) {
  // Write-through: the move is on disk when the call returns, as a folder sync makes it on Linux.
  if (!win32::io_allowed(testing::IoOperation::rename, to) ||
      !::MoveFileExW(win32::wide_path(from).c_str(), win32::wide_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (error_code != nullptr) *error_code = ::GetLastError();
    return false;
  }
  return true;
}

bool make_executable(const std::string& path) { return path_exists(path); }

bool install_file_copy(const std::string& from, const std::string& to) {
  // A copy beside the target under a name of this process, flushed, then moved over the target
  // in one step: the target is always either the old program or the whole new one. Windows
  // refuses the move while the old program runs from the target; the caller retries.
  const std::string temp = to + ".new-" + std::to_string(::GetCurrentProcessId());
  const std::wstring wide_temp = win32::wide_path(temp);
  bool ok = ::CopyFileW(win32::wide_path(from).c_str(), wide_temp.c_str(), FALSE) != 0;
  if (ok) {
    const HANDLE copy = ::CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ok = copy != INVALID_HANDLE_VALUE && ::FlushFileBuffers(copy);
    if (copy != INVALID_HANDLE_VALUE) ::CloseHandle(copy);
  }
  ok = ok && ::MoveFileExW(wide_temp.c_str(), win32::wide_path(to).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) ::DeleteFileW(wide_temp.c_str());
  return ok;
}

std::string canonical_path(const std::string& path) {
  const std::wstring wide = win32::wide_path(path);
  // An existing path: its final name, with every link and junction resolved.
  const HANDLE handle = ::CreateFileW(wide.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    const std::wstring final_name = win32::final_path_of(handle);
    ::CloseHandle(handle);
    if (!final_name.empty()) return win32::wide_to_utf8(final_name);
  }
  // Otherwise the absolute form, normalised as text ("." and ".." and repeated separators).
  const std::wstring full = win32::full_path_of(wide);
  return full.empty() ? path : win32::wide_to_utf8(full);
}

}  // namespace quor::platform
