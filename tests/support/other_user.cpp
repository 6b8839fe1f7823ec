/*
 * Lets a test act as an unprivileged account and plant files that resist change. The account
 * switch happens inside a forked child, so the calling process keeps its own identity. Marks are
 * inode flags changed through ioctl, and UnchangeableMark ties one to a scope.
 */
#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

#include "support/forked_run.h"

namespace quor::test {
namespace {

// A body must not return this value itself, or the caller cannot tell the two cases apart.
constexpr int kAccountNotTaken = 125;

}  // namespace

bool can_run_as_other_user() { return ::geteuid() == 0; }

int run_as_other_user(const std::function<int()>& body, std::chrono::milliseconds kill_after) {
  return run_forked(
      [&body] {
        // Groups first: once the user is gone, so is the right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 ||
            ::setuid(kOtherUser) != 0 || ::geteuid() != kOtherUser) {
          return kAccountNotTaken;
        }
        return body();
      },
      kill_after);
}

bool give_to_other_user(const std::string& path) {
  return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
}

bool set_unchangeable_mark(const std::string& path, bool on, bool append_only) {
  // O_NONBLOCK keeps a FIFO from stalling the open, and O_NOFOLLOW refuses a symlink rather than
  // marking its target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    const int mark = append_only ? FS_APPEND_FL : FS_IMMUTABLE_FL;
    // Starts from the flags just read, so the file's other attributes survive.
    flags = on ? (flags | mark) : (flags & ~mark);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

UnchangeableMark::UnchangeableMark(std::string path, bool append_only)
    : path_(std::move(path)), append_only_(append_only),
      set_(set_unchangeable_mark(path_, true, append_only)) {}

UnchangeableMark::~UnchangeableMark() {
  if (set_) set_unchangeable_mark(path_, false, append_only_);
}

}  // namespace quor::test
