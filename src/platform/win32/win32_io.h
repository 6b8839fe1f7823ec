#pragma once
// Small Win32 helpers shared by the files of this folder only; never included outside it. Paths
// are UTF-8 above the seam and UTF-16 below it: every call into Windows goes through wide().
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace quor::platform::win32 {

// UTF-8 to UTF-16 and back with the system's converters (code page UTF-8, no flags): bad
// sequences become U+FFFD; the result is empty only for empty input or when the call fails.
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);

// A path for the W calls: UTF-16, with every "/" turned into "\".
std::wstring wide_path(const std::string& path);

// Asks the test hook (if any) whether `operation` on `path` may go ahead; false with the last
// error set when the hook fails it.
bool io_allowed(testing::IoOperation operation, const std::string& path);

// The handle value stored in the platform's records (-1 for none).
inline std::intptr_t to_record(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
}
inline HANDLE from_record(std::intptr_t value) {
  return value == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(value);
}
void close_quietly(std::intptr_t handle);

// True for an entry that is a reparse point: a symbolic link, a junction or anything else the
// file system redirects. The launcher never reads through one, writes through one or counts one
// as a plain file.
bool is_reparse_point(const std::wstring& path);

// Creates `path` afresh for writing: a new file made exclusively under a name of its own beside
// `path`, then renamed over whatever entry had that name. A rename replaces the entry itself,
// never what a link leads to, and so does this. INVALID_HANDLE_VALUE on failure (a folder there).
HANDLE create_fresh_file(const std::string& path);

// Deletes the file entry at `path` itself, never what it leads to. Wine 8 shows a Unix link to a
// file as that file and DeleteFileW deletes the file it leads to; so the entry is first replaced
// by a new empty file of ours (a rename never follows a link), which is then deleted.
bool delete_entry(const std::wstring& path);

// Opens an existing plain file (no folder, no reparse point, no device) for reading or for
// writing, sharing read, write and delete with other processes. INVALID_HANDLE_VALUE otherwise.
HANDLE open_regular(const std::string& path, bool for_writing, DWORD flags = 0);

// What a failed open or read of a file for reading means, from the system's error number.
ReadFailure read_failure_of(DWORD error);

// Reads the whole of the open plain file `file` (named `path` for the test hook) into `out`, at most
// `max_bytes`, and closes it. False on a read error or a larger file; `out` is then untouched.
bool read_open_file(HANDLE file, const std::string& path, std::uint64_t max_bytes,
                    std::string& out);

// Writes all of `length` bytes at the handle's position, or at `offset` when it is not null.
bool write_all(HANDLE file, const void* data, std::size_t length,
               const std::uint64_t* offset = nullptr);
// Reads until `length` bytes are in or the end of the file; -1 on a read error. At `offset` when
// it is not null.
long long read_full(HANDLE file, void* buffer, std::size_t length,
                    const std::uint64_t* offset = nullptr);

// The folder part of a path (before its last "\" or "/"), "." for a bare name.
std::string folder_of(const std::string& path);

// What names one file or folder on Windows, whatever its path: the volume's serial number and the
// file's index on it. Two names of one folder (other letter case, through a junction) give one
// identity, and two folders never share one while both exist.
struct FileIdentity {
  DWORD volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};
bool identity_of(HANDLE handle, FileIdentity& identity);

// Opens an existing folder for reading its identity and name, following links to it (a folder the
// player names may be reached through one). INVALID_HANDLE_VALUE when it cannot be opened or is no
// folder.
HANDLE open_folder(const std::wstring& path);

// The identity of the folder `path` names now; false when it names none.
bool folder_identity(const std::wstring& path, FileIdentity& identity);

// The final path of an open file or folder, every link and junction resolved, in its ordinary form
// ("C:\x", "\\server\share\x"); empty when Windows cannot say.
std::wstring final_path_of(HANDLE handle);

// The absolute form of `path` as Windows makes it, by name alone: against the current folder (and
// drive), with "." and ".." taken away as text and "/" turned into "\". Empty when it fails.
std::wstring full_path_of(const std::wstring& path);

}  // namespace quor::platform::win32
