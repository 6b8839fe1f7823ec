// Files filled piece by piece at chosen offsets, and removal of a whole tree.
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

bool create_file_of_size(const std::string& path, std::uint64_t size) {
  const HANDLE file = win32::create_fresh_file(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  bool ok = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
  // CloseHandle stands left of && so that it runs even when ok is already false; a failed close
  // fails the call too.
  ok = ::CloseHandle(file) && ok;
  // A file that did not reach its size is not left behind. The handle is closed by now, since an
  // open one could block the deletion.
  if (!ok) ::DeleteFileW(win32::wide_path(path).c_str());
  return ok;
}

bool write_file_at(const std::string& path, std::uint64_t offset, const void* data,
                   std::size_t length) {
  const HANDLE file = win32::open_regular(path, true);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = win32::io_allowed(testing::IoOperation::write, path) &&
            win32::write_all(file, data, length, &offset);
  ok = ::CloseHandle(file) && ok;
  return ok;
}

bool sync_file(const std::string& path) {
  // Opened for writing though nothing is written here: FlushFileBuffers needs a handle with write
  // access.
  const HANDLE file = win32::open_regular(path, true);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool synced =
      win32::io_allowed(testing::IoOperation::sync, path) && ::FlushFileBuffers(file);
  const bool closed = ::CloseHandle(file) != 0;
  return synced && closed;
}

namespace {

// Removes one entry: a reparse point itself (never what it leads to), a file, or a real folder
// after its content.
void remove_entry(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    win32::delete_entry(path);
    return;
  }
  // RemoveDirectoryW refuses a read-only folder, so the flag is cleared first.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        // Entering "." would recurse into this same folder without end, and ".." would delete the
        // content of the parent.
        if (name != L"." && name != L"..") remove_entry(path + L"\\" + name);
      } while (::FindNextFileW(search, &entry));
      ::FindClose(search);
    }
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace

// Reports nothing: a missing path is a no-op, and an entry that cannot be removed stays, along
// with the folders above it.
void remove_tree(const std::string& path) { remove_entry(win32::wide_path(path)); }

}  // namespace quor::platform
