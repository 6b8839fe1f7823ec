// What a folder holds, looked at without following reparse points.
#include <string>
#include <utility>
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

// The final path of the entry or folder at `path`, opened without following a reparse point;
// empty when it cannot be opened.
std::wstring final_path_at(const std::wstring& path, DWORD* links = nullptr) {
  const HANDLE handle = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  std::wstring resolved = win32::final_path_of(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (links != nullptr) {
    *links = ::GetFileInformationByHandle(handle, &info) ? info.nNumberOfLinks : 0;
  }
  ::CloseHandle(handle);
  return resolved;
}

// A file entry is taken for a file only when it is one of its own: opened, it is still the entry
// `name` of `folder_final` (the folder's final path), and it has no second name elsewhere. Wine
// shows a Unix link to a file as that file, without a reparse point, and opens its target: only
// the target's path tells, and a write through it would land outside the folder.
void check_file_entry(const std::wstring& folder_final, const std::wstring& name,
                      FolderEntry& entry) {
  if (entry.kind != EntryKind::file) return;
  const std::wstring expected = folder_final + L"\\" + name;
  DWORD links = 0;
  const std::wstring own = final_path_at(expected, &links);
  const bool same = !folder_final.empty() && !own.empty() &&
                    ::CompareStringOrdinal(own.c_str(), static_cast<int>(own.size()),
                                           expected.c_str(), static_cast<int>(expected.size()),
                                           TRUE) == CSTR_EQUAL;
  if (!same) {
    entry = FolderEntry{entry.name, EntryKind::other, 0, false};
    return;
  }
  // A second name would carry the launcher's writes to a file elsewhere.
  if (links != 1) entry.private_to_user = false;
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
  const std::wstring full = win32::full_path_of(win32::wide_path(path));
  const std::size_t cut = full.find_last_of(L'\\');
  if (cut == std::wstring::npos) return false;
  check_file_entry(final_path_at(full.substr(0, cut)), full.substr(cut + 1), entry);
  return true;
}

bool list_folder(const std::string& path, std::vector<FolderEntry>& entries) {
  entries.clear();
  const std::wstring wide = win32::wide_path(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || kind_of(attributes) != EntryKind::folder) {
    return false;
  }
  const std::wstring folder_final = final_path_at(wide);
  WIN32_FIND_DATAW item{};
  const HANDLE search = ::FindFirstFileW((wide + L"\\*").c_str(), &item);
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring name = item.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry entry = describe(win32::wide_to_utf8(name), item.dwFileAttributes,
                                 item.nFileSizeHigh, item.nFileSizeLow);
    check_file_entry(folder_final, name, entry);
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(search, &item));
  const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(search);
  return complete;
}

}  // namespace quor::platform
