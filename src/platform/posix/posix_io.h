#pragma once
// Small POSIX helpers shared by the files of this folder only; never included outside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/platform.h"

namespace quor::platform::posix {

// Asks the test hook (if any) whether `operation` on `path` may go ahead; false with errno set
// when the hook fails it.
bool io_allowed(testing::IoOperation operation, const std::string& path);

// Opens an existing file for reading without blocking on a FIFO or device, and only when it is a
// regular file (a link to one is followed). -1 otherwise, with errno set.
int open_regular_for_reading(const std::string& path);

// open_regular_for_reading() without the test hook, for `path` taken relative to the open folder
// `dir_fd` (or AT_FDCWD) and with any extra `flags` (O_NOFOLLOW among them).
int open_regular_at(int dir_fd, const std::string& path, int flags);

// open_regular_at() for reading that leaves the file's access time alone: O_NOATIME, which Linux
// grants for the files of this user only (EPERM for another user's, then opened without it).
int open_regular_for_reading_at(int dir_fd, const std::string& path, int flags);

// Creates `path` afresh for writing: removes whatever entry has that name (never following a
// link), then creates the file exclusively without following links. -1 on failure.
int create_fresh_file(const std::string& path, unsigned mode);

// The folder that holds `path`'s directory entry ("." for a bare name, "/" for a top-level one).
std::string folder_of(const std::string& path);

// The last path element of `path`.
std::string name_of(const std::string& path);

// Writes all of `length` bytes, retrying short writes and EINTR. False on any write error.
bool write_all(int fd, const void* data, std::size_t length);

// The same at a file offset (pwrite), leaving the file position alone.
bool write_all_at(int fd, std::uint64_t offset, const void* data, std::size_t length);

// Reads until `length` bytes are in or the end of the file is reached; retries EINTR.
// Returns the count read, or -1 on a read error.
long long read_full(int fd, void* buffer, std::size_t length);
// The same at a file offset (pread), leaving the file position alone.
long long read_full_at(int fd, std::uint64_t offset, void* buffer, std::size_t length);

// Reads the whole of the open regular file `fd` (named `path` for the test hook) into `out`, at
// most `max_bytes`, and closes it. False on a read error or a larger file; `out` is then untouched.
bool read_open_file(int fd, const std::string& path, std::uint64_t max_bytes, std::string& out);

// Flushes a folder's entries to disk so that a rename inside it survives a crash. Some file
// systems refuse fsync on folders; that is not an error worth reporting.
void sync_folder(const std::string& folder);

// Opens an existing regular file for writing without following a link at `path` and without
// blocking on a FIFO or device. -1 otherwise, with errno set.
int open_regular_for_writing(const std::string& path);

// open(2) that retries EINTR; always adds O_CLOEXEC so no descriptor leaks into spawned programs.
int open_retrying(const std::string& path, int flags, unsigned mode = 0);

void close_quietly(int fd);

// A folder entry as FolderEntry describes it, from its lstat-style `st` (a link described, not
// followed).
FolderEntry describe_entry(const std::string& name, const struct stat& st);

// What FileInfo says of the entry `st` describes.
FileInfo file_info_of(const struct stat& st);

// Nobody but this user can change the folder or file `st` describes (see FolderEntry).
bool private_to_user(const struct stat& st);
// Another user may write what `st` describes: anyone, or a group other than the user's own.
bool others_may_write(const struct stat& st);

// Every entry of the open folder `fd` but "." and "..", as list_folder() gives them; takes the
// descriptor over and closes it.
bool list_open_folder(int fd, std::vector<FolderEntry>& entries);

// Where data_dir() is, without creating it.
std::string data_folder_location();

// True when both paths name the same existing folder (by identity, not by spelling).
bool same_folder(const std::string& a, const std::string& b);

// Creates every missing level of `folder` with `mode` (less the file-creation mask); levels that
// exist are left as they are. True when `folder` is a folder afterwards.
bool create_folder_with_parents(const std::string& folder, unsigned mode);

}  // namespace quor::platform::posix
