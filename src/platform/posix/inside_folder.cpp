// Files of a folder that other local users may write to: read without following a planted link,
// and whether a path lies inside a folder, by the folders' identity rather than their names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {

namespace {

// The elements of a "/"-separated relative path. "." and ".." are refused with empty elements:
// nothing above or beside the folder is meant.
bool split_relative(const std::string& relative, std::vector<std::string>& elements) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string element =
        relative.substr(start, slash == std::string::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    elements.push_back(element);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Opens each folder element below `folder` in turn; O_NOFOLLOW refuses a link at every step, so a
// link swapped in between two checks cannot lead elsewhere. -1 when any step fails.
int open_parent_folder(const std::string& folder, const std::vector<std::string>& elements) {
  int dir = posix::open_retrying(folder, O_RDONLY | O_DIRECTORY);
  for (std::size_t i = 0; dir >= 0 && i + 1 < elements.size(); ++i) {
    int next;
    do {
      next = ::openat(dir, elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    posix::close_quietly(dir);
    dir = next;
  }
  return dir;
}

// The folder that holds the entry `path`, with its links resolved so that each step up from it
// reaches a real parent (a lexical ".." after a link would not). The entry itself stays
// unresolved. Folders of the path that no longer exist (a game still running from a folder since
// removed) are dropped: no link can hide among them, unless a ".." climbs out of one, which names
// nothing. Empty when there is nothing to resolve.
std::string resolved_parent(const std::string& path) {
  std::string folder = posix::folder_of(path);
  for (;;) {
    if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
      std::string result(resolved);
      std::free(resolved);
      return result;
    }
    if (folder == "/" || folder == "." || posix::name_of(folder) == "..") return {};
    folder = posix::folder_of(folder);
  }
}

}  // namespace

bool read_file_inside(const std::string& folder, const std::string& relative, std::string& out,
                      std::uint64_t max_bytes, std::uint32_t* mode) {
  std::vector<std::string> elements;
  if (folder.empty() || !split_relative(relative, elements)) return false;
  const std::string path = folder + "/" + relative;
  if (!posix::io_allowed(testing::IoOperation::open_for_read, path)) return false;
  const int dir = open_parent_folder(folder, elements);
  if (dir < 0) return false;
  const int fd = posix::open_regular_at(dir, elements.back(), O_RDONLY | O_NOFOLLOW);
  posix::close_quietly(dir);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    posix::close_quietly(fd);
    return false;
  }
  if (!posix::read_open_file(fd, path, max_bytes, out)) return false;
  if (mode != nullptr) *mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  return true;
}

bool is_inside_folder(const std::string& path, const std::string& folder) {
  struct stat wanted {};
  if (path.empty() || folder.empty() || ::stat(folder.c_str(), &wanted) != 0 ||
      !S_ISDIR(wanted.st_mode)) {
    return false;
  }
  std::string current = resolved_parent(path);
  if (current.empty()) return false;
  for (;;) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && st.st_dev == wanted.st_dev &&
        st.st_ino == wanted.st_ino) {
      return true;
    }
    if (current == "/") return false;
    current = posix::folder_of(current);
  }
}

}  // namespace quor::platform
