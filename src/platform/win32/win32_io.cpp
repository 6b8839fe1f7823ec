#include "platform/win32/win32_io.h"

#include <atomic>
#include <limits>
#include <vector>

namespace quor::platform::win32 {

std::wstring utf8_to_wide(const std::string& text) {
  // The Windows converters take the length as an int and fail on a length of zero, so both cases
  // stop here.
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  // With no output buffer this call only measures. The length is passed explicitly, so no
  // terminator is counted: the two bytes C3 A9 give a length of 1.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string wide_to_utf8(const std::wstring& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  // For CP_UTF8 the last two arguments must be null or the call fails. One UTF-16 unit can need
  // three bytes, as U+20AC does, hence the measuring call first.
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::wstring wide_path(const std::string& path) {
  std::wstring wide = utf8_to_wide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

void close_quietly(std::intptr_t handle) {
  // The record is passed by value, so its owner has to set it to -1 afterwards to avoid closing
  // the handle twice.
  if (handle != -1) ::CloseHandle(from_record(handle));
}

bool is_reparse_point(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all its bits set, so without the first test a missing path would
  // count as a reparse point.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

// A name beside `path` no other call of any process uses.
std::wstring unique_sibling(const std::wstring& path, const wchar_t* purpose) {
  // The process id separates processes and the counter separates calls within one, across threads
  // too: process 4120 may make "a.txt.new-4120-0", then "a.txt.new-4120-1". Staying in the same
  // folder lets the later move be a plain rename.
  static std::atomic<unsigned> counter{0};
  return path + purpose + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++);
}

// Renames `from` over `to`; a read-only file at `to` is made writable for it. A folder there, or
// anything else that refuses, makes it fail.
bool rename_over(const std::wstring& from, const std::wstring& to) {
  // MOVEFILE_COPY_ALLOWED is left out, so this either renames the entry or fails; it never falls
  // back to copying the contents.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  ::SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

HANDLE create_new(const std::wstring& path, DWORD share) {
  // CREATE_NEW fails when the name is taken, so a handle from here always belongs to a file this
  // call made.
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

HANDLE create_fresh_file(const std::string& path) {
  // The hook is asked before the disk is touched, so a refusal leaves the old entry in place.
  if (!io_allowed(testing::IoOperation::open_for_write, path)) return INVALID_HANDLE_VALUE;
  const std::wstring wide = wide_path(path);
  // A junction in its place goes first (Windows removes the junction itself, never its target).
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // Only links of the folder kind need removing, since the rename cannot replace a folder entry.
  // An ordinary folder is left alone and makes the rename fail.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::RemoveDirectoryW(wide.c_str());
  }
  const std::wstring temp = unique_sibling(wide, L".new-");
  // Delete sharing, so that the file may be renamed while this handle writes it.
  const HANDLE file = create_new(temp, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (file == INVALID_HANDLE_VALUE) return file;
  // The handle stays with the file through the rename and from then on writes to `path`. The old
  // contents are gone at this point, before the caller has written a byte.
  if (!rename_over(temp, wide)) {
    // The cleanup calls may change the last error, so the rename's own error is kept and put back
    // for the caller.
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::DeleteFileW(temp.c_str());
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

bool delete_entry(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  const std::wstring temp = unique_sibling(path, L".del-");
  // Nothing is shared here, so the handle must be closed before the rename, which would otherwise
  // be refused.
  const HANDLE file = create_new(temp, 0);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  // Once this succeeds the old entry is gone, even if the final delete then fails and the result
  // is false.
  if (!rename_over(temp, path)) {
    ::DeleteFileW(temp.c_str());
    return false;
  }
  return ::DeleteFileW(path.c_str()) != 0;
}

HANDLE open_regular(const std::string& path, bool for_writing, DWORD flags) {
  const auto operation =
      for_writing ? testing::IoOperation::open_for_write : testing::IoOperation::open_for_read;
  if (!io_allowed(operation, path)) return INVALID_HANDLE_VALUE;
  const std::wstring wide = wide_path(path);
  // The reparse point itself is opened, never what it leads to, and then refused below.
  const HANDLE file = ::CreateFileW(
      wide.c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  // The checks ask the open handle rather than the path, so they describe the very object the
  // caller will use, even if the name is changed meanwhile. The file type test turns away devices
  // and pipes.
  const bool plain = ::GetFileType(file) == FILE_TYPE_DISK &&
                     ::GetFileInformationByHandle(file, &info) &&
                     !(info.dwFileAttributes &
                       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  if (!plain) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

ReadFailure read_failure_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ReadFailure::missing;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ReadFailure::in_use;
    case ERROR_ACCESS_DENIED:
      return ReadFailure::denied;
    case ERROR_INVALID_PARAMETER:  // open_regular: a folder, a reparse point, a device
    case ERROR_FILE_INVALID:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_DIRECTORY:
      return ReadFailure::not_plain;
    default:
      return ReadFailure::failed;
  }
}

namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED position{};
  // The offset is split into two 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
  position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// Windows counts the bytes of one call in a DWORD, so longer buffers go in pieces of at most 1
// GiB; 2.5 GiB takes at least three calls.
constexpr std::size_t kMaxPiece = 1u << 30;

}  // namespace

bool write_all(HANDLE file, const void* data, std::size_t length, const std::uint64_t* offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t at = offset != nullptr ? *offset : 0;
  while (length > 0) {
    const DWORD piece = static_cast<DWORD>(length < kMaxPiece ? length : kMaxPiece);
    DWORD written = 0;
    OVERLAPPED position = at_offset(at);
    // A write that succeeds with zero bytes counts as failure, or the loop would never end. The
    // handle must be a synchronous one: a pending overlapped write would be reported as false.
    if (!::WriteFile(file, bytes, piece, &written, offset != nullptr ? &position : nullptr) ||
        written == 0) {
      return false;
    }
    bytes += written;
    at += written;
    length -= written;
  }
  return true;
}

long long read_full(HANDLE file, void* buffer, std::size_t length, const std::uint64_t* offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t total = 0;
  while (total < length) {
    const std::size_t left = length - total;
    const DWORD piece = static_cast<DWORD>(left < kMaxPiece ? left : kMaxPiece);
    DWORD got = 0;
    OVERLAPPED position = at_offset((offset != nullptr ? *offset : 0) + total);
    // An error gives -1 even when earlier pieces have already reached the buffer.
    if (!::ReadFile(file, bytes + total, piece, &got, offset != nullptr ? &position : nullptr)) {
      // Reading at or past the end with an offset reports the end as an error.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    // Without an offset, the end shows as a successful read of nothing. Asking for 10 bytes with 6
    // left reads 6, then 0, and returns 6, so a short count is how callers see the end.
    if (got == 0) break;
    total += got;
  }
  return static_cast<long long>(total);
}

std::string folder_of(const std::string& path) {
  const auto separator = path.find_last_of("/\\");
  // The separator itself is dropped: "a/b\c" gives "a/b".
  if (separator == std::string::npos) return ".";
  return path.substr(0, separator);
}

bool identity_of(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  identity.volume = info.dwVolumeSerialNumber;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 0x100000005.
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

HANDLE open_folder(const std::wstring& path) {
  // An access of 0 is enough to query attributes and names. FILE_FLAG_BACKUP_SEMANTICS is what
  // lets CreateFileW open a folder, but it opens files too, hence the check below.
  const HANDLE handle = ::CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(handle);
    ::SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

bool folder_identity(const std::wstring& path, FileIdentity& identity) {
  const HANDLE folder = open_folder(path);
  if (folder == INVALID_HANDLE_VALUE) return false;
  const bool known = identity_of(folder, identity);
  ::CloseHandle(folder);
  return known;
}

std::wstring final_path_of(HANDLE handle) {
  std::vector<wchar_t> buffer(32768);
  const DWORD length = ::GetFinalPathNameByHandleW(
      handle, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  // When the buffer is too small the call returns the size it needs, so a length that large means
  // the buffer holds no usable name.
  if (length == 0 || length >= buffer.size()) return {};
  std::wstring final_name(buffer.data(), length);
  // "\\?\C:\x" -> "C:\x"; "\\?\UNC\server\share" -> "\\server\share".
  if (final_name.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + final_name.substr(7);
  // Tested second because UNC names begin with this prefix too and would come out as
  // "UNC\server\share". The UNC case cuts 7 of its 8 prefix characters, keeping one backslash to
  // complete the pair.
  if (final_name.rfind(L"\\\\?\\", 0) == 0) return final_name.substr(4);
  return final_name;
}

std::wstring full_path_of(const std::wstring& path) {
  std::vector<wchar_t> buffer(32768);
  const DWORD length =
      ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size()) return {};
  return std::wstring(buffer.data(), length);
}

}  // namespace quor::platform::win32
