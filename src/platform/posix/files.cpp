// File and folder metadata, deletion, rename-replace and the install copy of an executable.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {

bool file_info(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  info = posix::file_info_of(st);
  return true;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_symbolic_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool create_directory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

bool delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool delete_file_or_empty_folder(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  return ::rmdir(path.c_str()) == 0;
}

bool replace_file(const std::string& from, const std::string& to, std::uint32_t* error_code) {
  if (!posix::io_allowed(testing::IoOperation::rename, to) ||
      ::rename(from.c_str(), to.c_str()) != 0) {
    if (error_code != nullptr) *error_code = static_cast<std::uint32_t>(errno);
    return false;
  }
  posix::sync_folder(posix::folder_of(to));
  return true;
}

bool make_executable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Like "chmod +x" for whoever may read the file: execute rights follow read rights.
  mode_t mode = st.st_mode & 07777;
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  // Refuses a link swapped in since the lstat as well: its target is never touched.
  return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

bool copy_contents(int from_fd, int to_fd) {
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const long long got = posix::read_full(from_fd, buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) return true;
    if (!posix::write_all(to_fd, buffer.data(), static_cast<std::size_t>(got))) return false;
  }
}

// Writes the copy under a name no other process uses, so two installers never share a file.
std::string install_temp_path(const std::string& to) {
  std::string folder = posix::folder_of(to);
  return folder + "/." + posix::name_of(to) + ".new-" + std::to_string(::getpid());
}

bool write_install_copy(const std::string& from, const std::string& temp) {
  const int from_fd = posix::open_regular_for_reading(from);
  if (from_fd < 0) return false;
  struct stat st {};
  if (::fstat(from_fd, &st) != 0) {
    posix::close_quietly(from_fd);
    return false;
  }
  const int temp_fd = posix::create_fresh_file(temp, 0600);
  if (temp_fd < 0) {
    posix::close_quietly(from_fd);
    return false;
  }
  bool ok = copy_contents(from_fd, temp_fd);
  // The new file takes the source's rights, so an executable stays executable after the swap.
  ok = ok && ::fchmod(temp_fd, st.st_mode & 07777) == 0;
  ok = ok && ::fsync(temp_fd) == 0;
  ok = (::close(temp_fd) == 0) && ok;
  posix::close_quietly(from_fd);
  return ok;
}

}  // namespace

bool install_file_copy(const std::string& from, const std::string& to) {
  // A program running from `to` keeps its old inode: rename only swaps the directory entry,
  // where writing into `to` itself would fail with ETXTBSY or corrupt the running image.
  const std::string temp = install_temp_path(to);
  if (!write_install_copy(from, temp) || ::rename(temp.c_str(), to.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  posix::sync_folder(posix::folder_of(to));
  return true;
}

std::string canonical_path(const std::string& path) {
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string result(resolved);
    std::free(resolved);
    return result;
  }
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    absolute = std::string(cwd != nullptr ? cwd : "") + "/" + absolute;
    std::free(cwd);
  }
  // Lexical normalisation: merge separators, drop ".", let ".." climb.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= absolute.size()) {
    const std::size_t slash = std::min(absolute.find('/', start), absolute.size());
    const std::string part = absolute.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

}  // namespace quor::platform
