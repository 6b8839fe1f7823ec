// Whether this user may put a new file in place of an existing one, as a launcher's self-update
// does with its own executable: asked before anything is downloaded, so that a launcher that
// cannot be replaced never hands over to a swap that is bound to fail.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {
namespace {

// A file or folder marked immutable or append-only (chattr +i, +a) keeps its name even for root:
// nothing may be renamed over such a file, nor any entry of such a folder replaced. A file system
// without these marks has none of them set.
bool marked_unchangeable(const std::string& path) {
  const int fd = posix::open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  int flags = 0;
  const bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
  posix::close_quietly(fd);
  return marked;
}

}  // namespace

bool can_replace_file(const std::string& path) {
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  const std::string folder = posix::folder_of(path);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  // The kernel answers for this user (the launcher is never set-user-ID, so its real ids are its
  // own): it knows read-only mounts, access control lists and immutable files, which the mode
  // bits do not tell.
  if (::access(folder.c_str(), W_OK | X_OK) != 0 || ::access(path.c_str(), W_OK) != 0) {
    return false;
  }
  // In a sticky folder (/tmp) only the owner of a file, or of the folder, may rename over it.
  const uid_t user = ::geteuid();
  if ((dir.st_mode & S_ISVTX) != 0 && user != 0 && file.st_uid != user && dir.st_uid != user) {
    return false;
  }
  return !marked_unchangeable(path) && !marked_unchangeable(folder);
}

}  // namespace quor::platform
