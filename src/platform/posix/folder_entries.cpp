// What a folder holds, looked at without following links.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {
namespace posix {

// A group other than the user's own may hold others (a shared "games" group, say); the user's own
// group, which a umask of 002 makes writable, holds only the user.
bool others_may_write(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && st.st_gid != ::getegid();
}

bool private_to_user(const struct stat& st) {
  return (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == ::geteuid() &&
         !others_may_write(st) && (S_ISDIR(st.st_mode) || st.st_nlink == 1);
}

FolderEntry describe_entry(const std::string& name, const struct stat& st) {
  FolderEntry entry;
  entry.name = name;
  if (S_ISREG(st.st_mode)) {
    entry.kind = EntryKind::file;
    entry.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = EntryKind::folder;
  }
  entry.private_to_user = private_to_user(st);
  return entry;
}

bool list_open_folder(int fd, std::vector<FolderEntry>& entries) {
  entries.clear();
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    close_quietly(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(folder);
    if (item == nullptr) {
      ok = errno == 0;
      break;
    }
    const char* name = item->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    // An entry removed since the folder was read is simply not there any more.
    if (::fstatat(::dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(describe_entry(name, st));
  }
  ::closedir(folder);
  return ok;
}

}  // namespace posix
}  // namespace quor::platform
