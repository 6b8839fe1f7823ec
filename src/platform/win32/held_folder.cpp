// Folders held open by a handle, and the entries in them opened relative to that handle
// (NtCreateFile with a root folder), removed and renamed through handles of their own, so that a
// folder swapped for a junction after it was opened cannot redirect any of it.
//
// Wine needs more care than Windows: it shows a Unix link to a file (and, opened by handle, one to
// a folder) as what it leads to, and opens that. So an entry counts as the folder's own only when
// the handle's final path is the folder's final path and the name; anything else is never read,
// written, recursed into or deleted through.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr std::size_t kListingBuffer = 64 * 1024;

std::string inside(const std::string& folder, const std::string& name) {
  return folder + "\\" + name;
}

bool fail_with(DWORD error, std::uint32_t* error_code) {
  if (error_code != nullptr) *error_code = error;
  ::SetLastError(error);
  return false;
}

// Opens `name` relative to the folder `root`, never following a reparse point. Synchronous, so
// ReadFile and WriteFile at an offset work as on any handle. INVALID_HANDLE_VALUE with the last
// error set on failure.
HANDLE open_relative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK status_block{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &status_block, nullptr,
                     FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool same_text_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && !b.empty() &&
         ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// True when `entry`, opened as `name` of `folder`, is that entry itself and not what a link leads
// to.
bool is_own_entry(HANDLE folder, HANDLE entry, const std::wstring& name) {
  return same_text_ignoring_case(win32::final_path_of(entry),
                                 win32::final_path_of(folder) + L"\\" + name);
}

// The attributes of the open entry, all set (a reparse point among them) when they cannot be
// read. Cheaper than GetFileInformationByHandle, which also asks for the volume's serial number
// (a round trip to the mount manager under Wine).
DWORD attributes_of(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  return basic.FileAttributes;
}

EntryKind kind_of(DWORD attributes) {
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::other;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
  return EntryKind::file;
}

// The entry `name` of `folder` as FolderEntry describes it; false when there is none.
bool describe_entry(HANDLE folder, const std::wstring& name, FolderEntry& entry) {
  const HANDLE handle = open_relative(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  const bool own = known && is_own_entry(folder, handle, name);
  ::CloseHandle(handle);
  if (!known) return false;
  entry = FolderEntry{};
  entry.name = win32::wide_to_utf8(name);
  entry.kind = own ? kind_of(info.dwFileAttributes) : EntryKind::other;
  if (entry.kind == EntryKind::file) {
    entry.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  // Access rules come with the client folder the player chose; a second name would carry the
  // launcher's writes to a file elsewhere.
  entry.private_to_user =
      entry.kind == EntryKind::folder || (entry.kind == EntryKind::file && info.nNumberOfLinks == 1);
  return true;
}

// The names in the folder open as `folder` (with list access), "." and ".." left out.
bool list_names(HANDLE folder, std::vector<std::wstring>& names) {
  names.clear();
  std::vector<unsigned char> buffer(kListingBuffer);
  FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, query, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
      return ::GetLastError() == ERROR_NO_MORE_FILES;
    }
    query = FileIdBothDirectoryInfo;
    std::size_t offset = 0;
    for (;;) {
      const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      const std::wstring name(item->FileName, item->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(name);
      if (item->NextEntryOffset == 0) break;
      offset += item->NextEntryOffset;
    }
  }
}

bool set_delete_disposition(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Renames the open file (opened with DELETE access) to `name` in the folder `root` through the
// native call: the Win32 one takes a path of the current folder, not a name of a root folder.
// Without `replace`, a name that is taken fails the call with ERROR_ALREADY_EXISTS.
bool rename_to(HANDLE file, HANDLE root, const std::wstring& name, bool replace = true) {
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFORMATION, FileName) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = root;
  rename->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  name.copy(rename->FileName, name.size());
  IO_STATUS_BLOCK status_block{};
  const NTSTATUS status = ::NtSetInformationFile(file, &status_block, rename,
                                                 static_cast<ULONG>(bytes), FileRenameInformation);
  if (NT_SUCCESS(status)) return true;
  ::SetLastError(::RtlNtStatusToDosError(status));
  return false;
}

// rename_to(), replacing a file of that name; a read-only one is made writable for it.
bool rename_handle(HANDLE file, HANDLE root, const std::wstring& name) {
  if (rename_to(file, root, name)) return true;
  const DWORD error = ::GetLastError();
  const HANDLE target = open_relative(root, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                      kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  FILE_BASIC_INFO basic{};
  const bool read_only =
      target != INVALID_HANDLE_VALUE &&
      ::GetFileInformationByHandleEx(target, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY);
  if (read_only) {
    basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(target, FileBasicInfo, &basic, sizeof basic);
  }
  if (target != INVALID_HANDLE_VALUE) ::CloseHandle(target);
  if (read_only && rename_to(file, root, name)) return true;
  ::SetLastError(error);
  return false;
}

// A name in `folder` no other call of any process uses, for a file on its way to its name.
std::wstring scratch_name(const std::wstring& name) {
  static std::atomic<unsigned> counter{0};
  return name + L".new-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++);
}

// Opens the plain file `name` of `folder` with `access`, only when it is the file `identity`
// names. INVALID_HANDLE_VALUE otherwise.
HANDLE open_identified(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                       const FileIdentity& identity) {
  const HANDLE file =
      open_relative(folder, name, access | FILE_READ_ATTRIBUTES, share, FILE_OPEN,
                    FILE_NON_DIRECTORY_FILE);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) || ::GetFileType(file) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      !(identity_of(info) == identity)) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_FILE_INVALID);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

void remove_entry(HANDLE folder, const std::wstring& name);

// Removes everything in the real folder open as `folder`.
void remove_contents(HANDLE folder) {
  std::vector<std::wstring> names;
  if (!list_names(folder, names)) return;
  for (const std::wstring& name : names) remove_entry(folder, name);
}

// Removes the entry `name` that is not what its handle shows (a Unix link to a file, which Wine
// opens as that file): a new file of ours is renamed over the entry, since a rename replaces the
// entry itself, then deleted. A link to a folder cannot be replaced so and stays.
void replace_then_delete(HANDLE folder, const std::wstring& name) {
  const HANDLE scratch = open_relative(folder, scratch_name(name), GENERIC_WRITE | DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                       FILE_NON_DIRECTORY_FILE);
  if (scratch == INVALID_HANDLE_VALUE) return;
  // Never rename_handle(): it would make the file the link leads to writable for the rename.
  rename_to(scratch, folder, name);
  set_delete_disposition(scratch);
  ::CloseHandle(scratch);
}

void remove_entry(HANDLE folder, const std::wstring& name) {
  const HANDLE entry = open_relative(folder, name, kFolderAccess | DELETE | FILE_WRITE_ATTRIBUTES,
                                     kShareAll, FILE_OPEN, 0);
  if (entry == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(entry, &info) != 0;
  // Only the entry itself goes: never what a link Wine followed leads to.
  if (known && !is_own_entry(folder, entry, name)) {
    ::CloseHandle(entry);
    replace_then_delete(folder, name);
    return;
  }
  if (known) {
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      remove_contents(entry);
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
      ::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    set_delete_disposition(entry);
  }
  ::CloseHandle(entry);
}

}  // namespace

// ---- HeldFolder ------------------------------------------------------------------------------------

HeldFolder::~HeldFolder() { close(); }

void HeldFolder::close() {
  win32::close_quietly(handle_);
  handle_ = -1;
}

bool HeldFolder::open(const std::string& path) {
  close();
  path_ = path;
  const HANDLE folder = ::CreateFileW(win32::wide_path(path).c_str(), kFolderAccess, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(folder);
    ::SetLastError(ERROR_DIRECTORY);
    return false;
  }
  handle_ = win32::to_record(folder);
  return true;
}

bool HeldFolder::open_inside(const HeldFolder& parent, const std::string& relative, bool create,
                             bool, std::uint32_t* error_code) {
  close();
  path_ = inside(parent.path_, relative);
  if (!parent.is_open() || relative.empty()) return fail_with(ERROR_INVALID_PARAMETER, error_code);
  const std::wstring levels = win32::wide_path(relative);
  HANDLE current = win32::from_record(parent.handle_);
  std::size_t begin = 0;
  while (begin <= levels.size()) {
    std::size_t end = levels.find(L'\\', begin);
    if (end == std::wstring::npos) end = levels.size();
    const std::wstring level = levels.substr(begin, end - begin);
    const HANDLE next = open_relative(current, level, kFolderAccess, kShareAll,
                                      create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE);
    DWORD error = ::GetLastError();
    if (next != INVALID_HANDLE_VALUE &&
        ((attributes_of(next) & FILE_ATTRIBUTE_REPARSE_POINT) ||
         !is_own_entry(current, next, level))) {
      // A junction, or a Unix link Wine followed: a folder elsewhere is never worked in.
      ::CloseHandle(next);
      error = ERROR_CANT_RESOLVE_FILENAME;
    }
    if (current != win32::from_record(parent.handle_)) ::CloseHandle(current);
    if (next == INVALID_HANDLE_VALUE || error == ERROR_CANT_RESOLVE_FILENAME) {
      return fail_with(error, error_code);
    }
    current = next;
    begin = end + 1;
  }
  handle_ = win32::to_record(current);
  return true;
}

// The folder's access rules come with the client folder the player chose (see FolderEntry).
bool HeldFolder::is_private_to_user() const { return is_open(); }

bool HeldFolder::identify(FileIdentity& identity) const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_open() || !::GetFileInformationByHandle(win32::from_record(handle_), &info)) return false;
  identity = identity_of(info);
  return true;
}

bool HeldFolder::list(std::vector<FolderEntry>& entries) const {
  entries.clear();
  std::vector<std::wstring> names;
  if (!is_open() || !list_names(win32::from_record(handle_), names)) return false;
  for (const std::wstring& name : names) {
    FolderEntry entry;
    // An entry removed since the folder was read is simply not there any more.
    if (describe_entry(win32::from_record(handle_), name, entry)) entries.push_back(entry);
  }
  return true;
}

bool HeldFolder::entry(const std::string& name, FolderEntry& entry) const {
  return is_open() && describe_entry(win32::from_record(handle_), win32::utf8_to_wide(name), entry);
}

bool HeldFolder::file_info(const std::string& name, FileInfo& info) const {
  // By the folder's name: Windows, and Wine above all, give an entry's attributes by name many
  // times faster than through a handle of its own (a check looks at every listed file), and Wine
  // opens a Unix folder link by handle as the folder it leads to while its attributes by name
  // show the reparse point. The folder itself was checked level by level when it was opened, and
  // whatever is read of the file goes through the handle (FileReader::open).
  return is_open() && platform::file_info(inside(path_, name), info);
}

bool HeldFolder::remove(const std::string& name) const {
  if (!is_open()) return false;
  if (win32::io_allowed(testing::IoOperation::remove, inside(path_, name))) {
    remove_entry(win32::from_record(handle_), win32::utf8_to_wide(name));
  }
  FolderEntry left;
  return !entry(name, left);
}

bool HeldFolder::remove_empty_folder(const std::string& name) const {
  if (!is_open() || !win32::io_allowed(testing::IoOperation::remove, inside(path_, name))) {
    return false;
  }
  const HANDLE folder = win32::from_record(handle_);
  const std::wstring wide = win32::utf8_to_wide(name);
  const HANDLE entry = open_relative(folder, wide, kFolderAccess | DELETE, kShareAll, FILE_OPEN,
                                     FILE_DIRECTORY_FILE);
  if (entry == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  // A folder with anything in it refuses the deletion itself (ERROR_DIR_NOT_EMPTY).
  const bool removed = ::GetFileInformationByHandle(entry, &info) &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                       is_own_entry(folder, entry, wide) && set_delete_disposition(entry);
  ::CloseHandle(entry);
  return removed;
}

void HeldFolder::sync() const {
  if (!is_open() || !win32::io_allowed(testing::IoOperation::sync_folder, path_)) return;
  // NTFS journals its folder entries; flushing the volume's view of the folder is the nearest
  // thing to fsync on a folder, and a file system that refuses it needs nothing more.
  const HANDLE folder = ::CreateFileW(win32::wide_path(path_).c_str(), GENERIC_WRITE, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return;
  ::FlushFileBuffers(folder);
  ::CloseHandle(folder);
}

bool HeldFolder::create_file(const std::string& name, std::uint64_t size,
                             FileIdentity& identity) const {
  if (!is_open() || !win32::io_allowed(testing::IoOperation::open_for_write, inside(path_, name))) {
    return false;
  }
  const HANDLE folder = win32::from_record(handle_);
  const std::wstring wide = win32::utf8_to_wide(name);
  // Made under a name of its own, then renamed over whatever entry had the name: a rename replaces
  // the entry itself, never what a link leads to.
  const HANDLE file = open_relative(folder, scratch_name(wide),
                                    GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok =
      ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) &&
      rename_handle(file, folder, wide) && ::GetFileInformationByHandle(file, &info);
  if (!ok) {
    const DWORD error = ::GetLastError();
    set_delete_disposition(file);
    ::CloseHandle(file);
    ::SetLastError(error);
    return false;
  }
  identity = identity_of(info);
  return ::CloseHandle(file) != 0;
}

bool HeldFolder::identify_file(const std::string& name, FileIdentity& identity) const {
  if (!is_open()) return false;
  const HANDLE folder = win32::from_record(handle_);
  const std::wstring wide = win32::utf8_to_wide(name);
  const HANDLE file = open_relative(folder, wide, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                    FILE_NON_DIRECTORY_FILE);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = ::GetFileInformationByHandle(file, &info) &&
                     ::GetFileType(file) == FILE_TYPE_DISK &&
                     !(info.dwFileAttributes &
                       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                     info.nNumberOfLinks == 1 && is_own_entry(folder, file, wide);
  ::CloseHandle(file);
  if (plain) identity = identity_of(info);
  return plain;
}

bool HeldFolder::write_at(const std::string& name, const FileIdentity& identity,
                          std::uint64_t offset, const void* data, std::size_t length) const {
  const std::string path = inside(path_, name);
  if (!is_open() || !win32::io_allowed(testing::IoOperation::open_for_write, path)) return false;
  const HANDLE file = open_identified(win32::from_record(handle_), win32::utf8_to_wide(name),
                                      GENERIC_WRITE, kShareAll, identity);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = win32::io_allowed(testing::IoOperation::write, path) &&
            win32::write_all(file, data, length, &offset);
  ok = ::CloseHandle(file) && ok;
  return ok;
}

long long HeldFolder::read_at(const std::string& name, const FileIdentity& identity,
                              std::uint64_t offset, void* buffer, std::size_t length) const {
  const std::string path = inside(path_, name);
  if (!is_open() || !win32::io_allowed(testing::IoOperation::open_for_read, path)) return -1;
  const HANDLE file = open_identified(win32::from_record(handle_), win32::utf8_to_wide(name),
                                      GENERIC_READ, kShareAll, identity);
  if (file == INVALID_HANDLE_VALUE) return -1;
  const long long got = win32::io_allowed(testing::IoOperation::read, path)
                            ? win32::read_full(file, buffer, length, &offset)
                            : -1;
  ::CloseHandle(file);
  return got;
}

bool HeldFolder::sync_file(const std::string& name, const FileIdentity& identity) const {
  const std::string path = inside(path_, name);
  if (!is_open() || !win32::io_allowed(testing::IoOperation::open_for_write, path)) return false;
  const HANDLE file = open_identified(win32::from_record(handle_), win32::utf8_to_wide(name),
                                      GENERIC_WRITE, kShareAll, identity);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool synced =
      win32::io_allowed(testing::IoOperation::sync, path) && ::FlushFileBuffers(file);
  const bool closed = ::CloseHandle(file) != 0;
  return synced && closed;
}

bool HeldFolder::resize_file(const std::string& name, const FileIdentity& identity,
                             std::uint64_t size) const {
  const std::string path = inside(path_, name);
  if (!is_open() || !win32::io_allowed(testing::IoOperation::open_for_write, path)) return false;
  const HANDLE file = open_identified(win32::from_record(handle_), win32::utf8_to_wide(name),
                                      GENERIC_WRITE, kShareAll, identity);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  bool ok = win32::io_allowed(testing::IoOperation::write, path) &&
            ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
  ok = ::CloseHandle(file) && ok;
  return ok;
}

// ---- A held folder's file seen as memory ----------------------------------------------------------

bool FileMapping::map_for_writing(const HeldFolder& folder, const std::string& name,
                                  const FileIdentity& identity, std::uint64_t size) {
  close();
  const std::string path = inside(folder.path_, name);
  if (!folder.is_open() || !win32::io_allowed(testing::IoOperation::open_for_write, path)) {
    return false;
  }
  const HANDLE file = open_identified(win32::from_record(folder.handle_),
                                      win32::utf8_to_wide(name), GENERIC_READ | GENERIC_WRITE,
                                      kShareAll, identity);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = win32::io_allowed(testing::IoOperation::write, path);
  if (ok && size > 0) {
    // The clusters claimed now: a full disk fails this call rather than a write to the view.
    // A file system that keeps no such reservation (Wine's may not) is left to its own ways.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
      const DWORD error = ::GetLastError();
      ok = error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    ok = ok && ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
  }
  void* view = nullptr;
  if (ok && size > 0) {
    const HANDLE section = ::CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    ok = section != nullptr;
    if (ok) {
      view = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
      ::CloseHandle(section);
      ok = view != nullptr;
    }
  }
  ::CloseHandle(file);  // the view keeps the file
  if (!ok) return false;
  address_ = view;
  size_ = size;
  writable_ = true;
  return true;
}

// ---- FileReader of a held folder ---------------------------------------------------------------

bool FileReader::open(const HeldFolder& folder, const std::string& name) {
  close();
  if (!folder.is_open()) {
    failure_ = ReadFailure::missing;
    return false;
  }
  if (!win32::io_allowed(testing::IoOperation::open_for_read, inside(folder.path_, name))) {
    failure_ = win32::read_failure_of(::GetLastError());
    return false;
  }
  const HANDLE root = win32::from_record(folder.handle_);
  const std::wstring wide = win32::utf8_to_wide(name);
  // Shared with every other program: a check reads beside the game.
  const HANDLE file = open_relative(root, wide, GENERIC_READ, kShareAll, FILE_OPEN,
                                    FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
  if (file == INVALID_HANDLE_VALUE) {
    failure_ = win32::read_failure_of(::GetLastError());
    // A folder refuses FILE_NON_DIRECTORY_FILE as access denied.
    FileInfo info;
    if (failure_ == ReadFailure::denied && folder.file_info(name, info) && !info.is_regular) {
      failure_ = ReadFailure::not_plain;
    }
    return false;
  }
  const bool plain = ::GetFileType(file) == FILE_TYPE_DISK &&
                     !(attributes_of(file) &
                       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                     is_own_entry(root, file, wide);
  if (!plain) {
    ::CloseHandle(file);
    failure_ = ReadFailure::not_plain;
    return false;
  }
  handle_ = win32::to_record(file);
  return true;
}

// ---- HeldFile --------------------------------------------------------------------------------------

HeldFile::~HeldFile() { close(); }

void HeldFile::close() {
  win32::close_quietly(handle_);
  handle_ = -1;
  folder_ = nullptr;
}

bool HeldFile::open(const HeldFolder& folder, const std::string& name,
                    const FileIdentity& identity) {
  close();
  if (!folder.is_open() ||
      !win32::io_allowed(testing::IoOperation::open_for_read, inside(folder.path_, name))) {
    return false;
  }
  // Shared for reading alone: nobody writes, deletes or renames the file while it is checked and
  // moved.
  const HANDLE file = open_identified(win32::from_record(folder.handle_),
                                      win32::utf8_to_wide(name), GENERIC_READ | DELETE,
                                      FILE_SHARE_READ, identity);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = win32::to_record(file);
  folder_ = &folder;
  name_ = name;
  return true;
}

bool HeldFile::open_plain(const HeldFolder& folder, const std::string& name) {
  close();
  if (!folder.is_open() ||
      !win32::io_allowed(testing::IoOperation::open_for_read, inside(folder.path_, name))) {
    return false;
  }
  const HANDLE root = win32::from_record(folder.handle_);
  const std::wstring wide = win32::utf8_to_wide(name);
  // Shared for reading alone, as open() is: nobody writes the file while it is read.
  const HANDLE file = open_relative(root, wide, GENERIC_READ | DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) || ::GetFileType(file) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      !is_own_entry(root, file, wide)) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_FILE_INVALID);
    return false;
  }
  handle_ = win32::to_record(file);
  folder_ = &folder;
  name_ = name;
  return true;
}

long long HeldFile::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (handle_ == -1 ||
      !win32::io_allowed(testing::IoOperation::read, inside(folder_->path_, name_))) {
    return -1;
  }
  return win32::read_full(win32::from_record(handle_), buffer, length, &offset);
}

bool HeldFile::info(FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (handle_ == -1 || !::GetFileInformationByHandle(win32::from_record(handle_), &data)) {
    return false;
  }
  info.is_directory = false;
  info.is_regular = true;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.mtime = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
               data.ftLastWriteTime.dwLowDateTime;
  return true;
}

bool HeldFile::identify(FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle_ == -1 || !::GetFileInformationByHandle(win32::from_record(handle_), &info)) {
    return false;
  }
  identity = identity_of(info);
  return true;
}

bool HeldFile::move_to(const HeldFolder& to, const std::string& to_name,
                       std::uint32_t* error_code) {
  bool name_taken = false;
  return move(to, to_name, true, name_taken, error_code);
}

bool HeldFile::move_to_free_name(const HeldFolder& to, const std::string& to_name,
                                 bool& name_taken, std::uint32_t* error_code) {
  return move(to, to_name, false, name_taken, error_code);
}

bool HeldFile::move(const HeldFolder& to, const std::string& to_name, bool replace,
                    bool& name_taken, std::uint32_t* error_code) {
  name_taken = false;
  if (handle_ == -1 || !to.is_open()) return fail_with(ERROR_INVALID_HANDLE, error_code);
  if (!win32::io_allowed(testing::IoOperation::rename, inside(to.path_, to_name))) {
    return fail_with(::GetLastError(), error_code);
  }
  const HANDLE file = win32::from_record(handle_);
  const HANDLE folder = win32::from_record(to.handle_);
  const std::wstring wide = win32::utf8_to_wide(to_name);
  const bool renamed =
      replace ? rename_handle(file, folder, wide) : rename_to(file, folder, wide, false);
  if (!renamed) {
    const DWORD error = ::GetLastError();
    name_taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    return fail_with(error, error_code);
  }
  // Windows renames the open file itself; Wine renames by names, so the new name must lead to it.
  BY_HANDLE_FILE_INFORMATION held{};
  FileIdentity moved;
  if (!::GetFileInformationByHandle(file, &held) ||
      !to.identify_file(to_name, moved) || !(moved == identity_of(held))) {
    return fail_with(ERROR_FILE_INVALID, error_code);
  }
  return true;
}

bool HeldFile::remove() {
  if (handle_ == -1 ||
      !win32::io_allowed(testing::IoOperation::remove, inside(folder_->path_, name_))) {
    return false;
  }
  // Opened with DELETE access: the file goes when this handle closes, whatever its name is now.
  return set_delete_disposition(win32::from_record(handle_));
}

}  // namespace quor::platform
