// What a folder holds, looked at without following reparse points.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

// A reparse point (a symbolic link, a junction) is never a file or a folder to the launcher, nor
// is a device.
EntryKind kind_of(DWORD attributes) {
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::other;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
  return EntryKind::file;
}

FolderEntry describe(const std::string& name, DWORD attributes, DWORD size_high, DWORD size_low) {
  FolderEntry entry;
  entry.name = name;
  entry.kind = kind_of(attributes);
  if (entry.kind == EntryKind::file) {
    entry.size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
  }
  // Access rules come with the client folder the player chose (see platform.h).
  entry.private_to_user = entry.kind != EntryKind::other;
  return entry;
}

std::string last_element(const std::string& path) {
  const auto separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace

bool entry_at(const std::string& path, FolderEntry& entry) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Describes a reparse point itself, never what it leads to.
  if (!::GetFileAttributesExW(win32::wide_path(path).c_str(), GetFileExInfoStandard, &data)) {
    return false;
  }
  entry = describe(last_element(path), data.dwFileAttributes, data.nFileSizeHigh,
                   data.nFileSizeLow);
  return true;
}

bool list_folder(const std::string& path, std::vector<FolderEntry>& entries) {
  entries.clear();
  const std::wstring wide = win32::wide_path(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || kind_of(attributes) != EntryKind::folder) {
    return false;
  }
  WIN32_FIND_DATAW item{};
  const HANDLE search = ::FindFirstFileW((wide + L"\\*").c_str(), &item);
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring name = item.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(describe(win32::wide_to_utf8(name), item.dwFileAttributes,
                               item.nFileSizeHigh, item.nFileSizeLow));
  } while (::FindNextFileW(search, &item));
  const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(search);
  return complete;
}

}  // namespace quor::platform
