// Folders held open by a descriptor, and the files in them reached relative to it (openat,
// unlinkat, renameat, fdopendir), so that a folder swapped for a link after it was opened cannot
// redirect any of it.
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {
namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string inside(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

bool fail_with(int error, std::uint32_t* error_code) {
  if (error_code != nullptr) *error_code = static_cast<std::uint32_t>(error);
  errno = error;
  return false;
}

// Opens the plain file `name` of the folder `dir_fd` with `flags`, never through a link, and only
// when it is the file `identity` names. -1 otherwise (errno ESTALE for another file).
int open_identified(int dir_fd, const std::string& name, int flags, const FileIdentity& identity) {
  const int fd = posix::open_regular_at(dir_fd, name, flags | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(identity_of(st) == identity)) {
    posix::close_quietly(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// Removes `name` of the folder `dir_fd` and, for a real folder, everything below it first; a link
// is removed itself.
void remove_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const int listing = ::dup(fd);
  std::vector<FolderEntry> entries;
  if (listing >= 0 && posix::list_open_folder(listing, entries)) {
    for (const FolderEntry& entry : entries) remove_at(fd, entry.name);
  }
  posix::close_quietly(fd);
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// renameat() that fails with EEXIST when `to` is taken, whatever has the name. A file system
// without RENAME_NOREPLACE (NFS) gets the file under the new name as a second name, which fails
// the same way, and then loses the old one; one without second names either (a FAT drive) is
// looked at right before a plain rename, the best it allows.
int rename_to_free_name(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    ::unlinkat(from_dir, from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

}  // namespace

// ---- HeldFolder ------------------------------------------------------------------------------------

HeldFolder::~HeldFolder() { close(); }

void HeldFolder::close() {
  posix::close_quietly(static_cast<int>(handle_));
  handle_ = -1;
}

bool HeldFolder::open(const std::string& path) {
  close();
  path_ = path;
  const int fd = posix::open_retrying(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

bool HeldFolder::open_inside(const HeldFolder& parent, const std::string& relative, bool create,
                             bool private_last, std::uint32_t* error_code) {
  close();
  path_ = inside(parent.path_, relative);
  if (!parent.is_open() || relative.empty()) return fail_with(EINVAL, error_code);
  int dir = static_cast<int>(parent.handle_);
  std::size_t begin = 0;
  while (begin <= relative.size()) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    const std::string level = relative.substr(begin, end - begin);
    const bool last = end == relative.size();
    if (create) ::mkdirat(dir, level.c_str(), last && private_last ? 0700 : 0755);
    const int next =
        ::openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    if (dir != static_cast<int>(parent.handle_)) posix::close_quietly(dir);
    // ENOTDIR or ELOOP: a file or a link has the name of a folder on the way.
    if (next < 0) return fail_with(error, error_code);
    dir = next;
    begin = end + 1;
  }
  handle_ = dir;
  return true;
}

bool HeldFolder::is_private_to_user() const {
  struct stat st {};
  return is_open() && ::fstat(static_cast<int>(handle_), &st) == 0 && posix::private_to_user(st);
}

bool HeldFolder::identify(FileIdentity& identity) const {
  struct stat st {};
  if (!is_open() || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
  identity = identity_of(st);
  return true;
}

bool HeldFolder::list(std::vector<FolderEntry>& entries) const {
  entries.clear();
  if (!is_open()) return false;
  // An open of its own: the listing has a position of its own, apart from any other listing.
  const int fd = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  return posix::list_open_folder(fd, entries);
}

bool HeldFolder::entry(const std::string& name, FolderEntry& entry) const {
  struct stat st {};
  if (!is_open() ||
      ::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  entry = posix::describe_entry(name, st);
  return true;
}

bool HeldFolder::file_info(const std::string& name, FileInfo& info) const {
  struct stat st {};
  if (!is_open() ||
      ::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  info = posix::file_info_of(st);
  return true;
}

bool HeldFolder::remove(const std::string& name) const {
  if (!is_open()) return false;
  if (posix::io_allowed(testing::IoOperation::remove, inside(path_, name))) {
    remove_at(static_cast<int>(handle_), name);
  }
  FolderEntry left;
  return !entry(name, left);
}

bool HeldFolder::remove_empty_folder(const std::string& name) const {
  if (!is_open() || !posix::io_allowed(testing::IoOperation::remove, inside(path_, name))) {
    return false;
  }
  // A link is no folder here (ENOTDIR), and a folder with anything in it stays (ENOTEMPTY).
  return ::unlinkat(static_cast<int>(handle_), name.c_str(), AT_REMOVEDIR) == 0;
}

void HeldFolder::sync() const {
  if (!is_open() || !posix::io_allowed(testing::IoOperation::sync_folder, path_)) return;
  ::fsync(static_cast<int>(handle_));
}

bool HeldFolder::create_file(const std::string& name, std::uint64_t size,
                             FileIdentity& identity) const {
  if (!is_open() || !posix::io_allowed(testing::IoOperation::open_for_write, inside(path_, name))) {
    return false;
  }
  const int dir = static_cast<int>(handle_);
  // A link goes itself, never its target; a folder of that name stays and fails the create.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR &&
      errno != EPERM) {
    return false;
  }
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  // A sparse file: no byte is written twice, and the pieces may arrive in any order.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fstat(fd, &st) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlinkat(dir, name.c_str(), 0);
    return false;
  }
  identity = identity_of(st);
  return true;
}

bool HeldFolder::identify_file(const std::string& name, FileIdentity& identity) const {
  struct stat st {};
  if (!is_open() ||
      ::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return false;
  }
  identity = identity_of(st);
  return true;
}

bool HeldFolder::write_at(const std::string& name, const FileIdentity& identity,
                          std::uint64_t offset, const void* data, std::size_t length) const {
  const std::string path = inside(path_, name);
  if (!is_open() || !posix::io_allowed(testing::IoOperation::open_for_write, path)) return false;
  const int fd = open_identified(static_cast<int>(handle_), name, O_WRONLY, identity);
  if (fd < 0) return false;
  bool ok = posix::io_allowed(testing::IoOperation::write, path) &&
            posix::write_all_at(fd, offset, data, length);
  // Start the write-back now, while the network still has the upper hand: the sync before the
  // file replaces its target then waits for little, and dirty pages never pile up.
  if (ok && length > 0) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
  }
  ok = ::close(fd) == 0 && ok;
  return ok;
}

long long HeldFolder::read_at(const std::string& name, const FileIdentity& identity,
                              std::uint64_t offset, void* buffer, std::size_t length) const {
  const std::string path = inside(path_, name);
  if (!is_open() || !posix::io_allowed(testing::IoOperation::open_for_read, path)) return -1;
  const int fd = open_identified(static_cast<int>(handle_), name, O_RDONLY, identity);
  if (fd < 0) return -1;
  const long long got = posix::io_allowed(testing::IoOperation::read, path)
                            ? posix::read_full_at(fd, offset, buffer, length)
                            : -1;
  posix::close_quietly(fd);
  return got;
}

bool HeldFolder::sync_file(const std::string& name, const FileIdentity& identity) const {
  const std::string path = inside(path_, name);
  if (!is_open() || !posix::io_allowed(testing::IoOperation::open_for_write, path)) return false;
  const int fd = open_identified(static_cast<int>(handle_), name, O_WRONLY, identity);
  if (fd < 0) return false;
  const bool synced = posix::io_allowed(testing::IoOperation::sync, path) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return synced && closed;
}

bool HeldFolder::resize_file(const std::string& name, const FileIdentity& identity,
                             std::uint64_t size) const {
  const std::string path = inside(path_, name);
  if (!is_open() || !posix::io_allowed(testing::IoOperation::open_for_write, path)) return false;
  const int fd = open_identified(static_cast<int>(handle_), name, O_WRONLY, identity);
  if (fd < 0) return false;
  bool ok = posix::io_allowed(testing::IoOperation::write, path) &&
            ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// ---- A held folder's file seen as memory ----------------------------------------------------------

bool FileMapping::map_for_writing(const HeldFolder& folder, const std::string& name,
                                  const FileIdentity& identity, std::uint64_t size) {
  close();
  const std::string path = inside(folder.path_, name);
  if (!folder.is_open() || !posix::io_allowed(testing::IoOperation::open_for_write, path)) {
    return false;
  }
  const int fd = open_identified(static_cast<int>(folder.handle_), name, O_RDWR, identity);
  if (fd < 0) return false;
  bool ok = posix::io_allowed(testing::IoOperation::write, path);
  // Claimed now, a full disk fails this call; met by a write through the mapping, it would be a
  // bus error.
  if (ok && size > 0) {
    const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    ok = error == 0;
    if (!ok) errno = error;
  }
  void* address = MAP_FAILED;
  if (ok && size > 0) {
    address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                     fd, 0);
    ok = address != MAP_FAILED;
  }
  posix::close_quietly(fd);  // the mapping keeps the file
  if (!ok) return false;
  address_ = size > 0 ? address : nullptr;
  size_ = size;
  writable_ = true;
  return true;
}

// ---- HeldFile --------------------------------------------------------------------------------------

HeldFile::~HeldFile() { close(); }

void HeldFile::close() {
  posix::close_quietly(static_cast<int>(handle_));
  handle_ = -1;
  folder_ = nullptr;
}

bool HeldFile::open(const HeldFolder& folder, const std::string& name,
                    const FileIdentity& identity) {
  close();
  if (!folder.is_open() ||
      !posix::io_allowed(testing::IoOperation::open_for_read, inside(folder.path_, name))) {
    return false;
  }
  const int fd = open_identified(static_cast<int>(folder.handle_), name, O_RDONLY, identity);
  if (fd < 0) return false;
  handle_ = fd;
  folder_ = &folder;
  name_ = name;
  return true;
}

bool HeldFile::open_plain(const HeldFolder& folder, const std::string& name) {
  close();
  if (!folder.is_open() ||
      !posix::io_allowed(testing::IoOperation::open_for_read, inside(folder.path_, name))) {
    return false;
  }
  const int fd = posix::open_regular_at(static_cast<int>(folder.handle_), name,
                                        O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  handle_ = fd;
  folder_ = &folder;
  name_ = name;
  return true;
}

long long HeldFile::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (handle_ < 0 || !posix::io_allowed(testing::IoOperation::read, inside(folder_->path_, name_))) {
    return -1;
  }
  return posix::read_full_at(static_cast<int>(handle_), offset, buffer, length);
}

bool HeldFile::info(FileInfo& info) {
  struct stat st {};
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
  info.is_directory = false;
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = filetime_from_unix(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return true;
}

bool HeldFile::identify(FileIdentity& identity) {
  struct stat st {};
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
  identity = identity_of(st);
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
  if (handle_ < 0 || !to.is_open()) return fail_with(EBADF, error_code);
  if (!posix::io_allowed(testing::IoOperation::rename, inside(to.path_, to_name))) {
    return fail_with(errno, error_code);
  }
  struct stat held {}, named {};
  const int from_dir = static_cast<int>(folder_->handle_);
  const int to_dir = static_cast<int>(to.handle_);
  // Linux renames names, not open files: the name must lead to this file right before the
  // rename, and the new name to it right after.
  if (::fstat(static_cast<int>(handle_), &held) != 0 ||
      ::fstatat(from_dir, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(identity_of(held) == identity_of(named))) {
    return fail_with(ESTALE, error_code);
  }
  const int renamed = replace ? ::renameat(from_dir, name_.c_str(), to_dir, to_name.c_str())
                              : rename_to_free_name(from_dir, name_, to_dir, to_name);
  if (renamed != 0) {
    name_taken = errno == EEXIST;
    return fail_with(errno, error_code);
  }
  if (::fstatat(to_dir, to_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(identity_of(held) == identity_of(named))) {
    return fail_with(ESTALE, error_code);
  }
  return true;
}

bool HeldFile::remove() {
  if (handle_ < 0 ||
      !posix::io_allowed(testing::IoOperation::remove, inside(folder_->path_, name_))) {
    return false;
  }
  struct stat held {}, named {};
  const int dir = static_cast<int>(folder_->handle_);
  if (::fstat(static_cast<int>(handle_), &held) != 0 ||
      ::fstatat(dir, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(identity_of(held) == identity_of(named))) {
    return fail_with(ESTALE, nullptr);
  }
  return ::unlinkat(dir, name_.c_str(), 0) == 0;
}

}  // namespace quor::platform
