// Whether this user may put a new file in place of an existing one, as a launcher's self-update
// does with its own executable: asked before anything is downloaded, so that a launcher installed
// where the player may not write (Program Files for a standard user) never hands over to a swap
// that is bound to fail. Windows keeps no record of which program installed which file that a
// launcher could ask, so no file is a package's here.
#include <windows.h>

#include <string>

#include "common/text.h"
#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

// The folder that holds `path`: "." for a bare name, "C:\" for a file at a drive's root (a bare
// "C:" is that drive's current folder).
std::string folder_holding(const std::string& path) {
  std::string folder = parent_folder(path);
  if (folder.empty()) return ".";
  if (folder.back() == ':') folder += '\\';
  return folder;
}

}  // namespace

bool can_replace_file(const std::string& path) {
  const std::wstring wide = win32::wide_path(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  // A read-only file is never replaced by a move, whoever asks.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
  // The copy is made beside the file, then moved over it: the folder must take a new file, and
  // the access rules must let this user delete the file's entry. Only trying tells (access rules,
  // a read-only medium); asking for the right to delete conflicts with no program running from
  // the file, which shares deletion.
  if (!can_write_folder(folder_holding(path))) return false;
  const HANDLE file = ::CreateFileW(wide.c_str(), DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Another program holding the file for a moment says nothing of this user's rights: the swap
    // waits for it.
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
  }
  ::CloseHandle(file);
  return true;
}

std::string package_owning_file(const std::string&) { return {}; }

void testing::set_package_root(const std::string&) {}

}  // namespace quor::platform
