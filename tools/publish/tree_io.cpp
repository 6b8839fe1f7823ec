/*
 * Replaces files by writing a flushed temporary next to the target and renaming it over, and reads
 * files back whole. write_if_changed compares first and starts that sequence only on a difference.
 * A file's bytes are flushed before its rename, but the rename itself is forced out only by
 * flush_tree, so a caller that needs one file on disk before another calls it between the two
 * writes. Failed writes, flushes and required reads throw; the probing functions return false.
 */
#include "tree_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "publish.h"

namespace quor::publish {
namespace fs = std::filesystem;
namespace {

std::string last_error() { return std::strerror(errno); }

// Writes the whole of `bytes` into a new `path` and flushes it; false with errno set on failure.
// A stale file of that name is unlinked first rather than truncated: it may be a hard link into
// another copy of the tree.
bool write_durably(const std::string& path, std::string_view bytes, mode_t mode) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  // O_EXCL makes the open fail if the name has reappeared since the unlink, so the bytes always go
  // into a newly created file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  // write may take only part of the data: if 4 of 10 bytes go out, data advances by 4 and left
  // drops to 6. Empty input skips the loop and leaves an empty file.
  while (ok && left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) {
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  // fchmod: the requested mode, whatever the umask made of it.
  ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // close can overwrite errno, so an earlier failure's code is kept for the caller. If close is
  // the first failure, its own errno stands.
  const int saved = errno;
  if (close(fd) != 0 && ok) return false;
  errno = saved;
  return ok;
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view bytes, bool executable) {
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      throw PublishError("cannot create folder " + target.parent_path().string() + ": " +
                         ec.message());
    }
  }
  const std::string temporary = path + ".tmp";
  if (!write_durably(temporary, bytes, executable ? 0755 : 0644)) {
    // Taken before the cleanup, which may change errno.
    const std::string reason = last_error();
    fs::remove(temporary, ec);
    throw PublishError("cannot write " + temporary + ": " + reason);
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    // A separate code keeps the rename's reason in ec for the message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw PublishError("cannot replace " + path + ": " + ec.message());
  }
}

bool write_if_changed(const std::string& path, std::string_view bytes, bool executable) {
  if (file_has_content(path, bytes)) return false;
  write_file_atomically(path, bytes, executable);
  return true;
}

std::string read_whole_file(const std::string& path, std::uint64_t max_bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw PublishError("cannot read " + path + ": not a file");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw PublishError("cannot read " + path + ": " + ec.message());
  // Checked before the buffer is allocated, so max_bytes also bounds the memory used.
  if (size > max_bytes) {
    throw PublishError("cannot read " + path + ": larger than " + std::to_string(max_bytes) +
                       " bytes");
  }
  std::ifstream stream(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after its size was taken gives a short read and ends here.
  if (!stream || stream.gcount() != static_cast<std::streamsize>(bytes.size())) {
    throw PublishError("cannot read " + path);
  }
  return bytes;
}

bool read_file_if_present(const std::string& path, std::uint64_t max_bytes, std::string& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > max_bytes) return false;
  std::ifstream stream(path, std::ios::binary);
  // From here on the caller's string is overwritten, even if the read then fails; the earlier
  // returns leave it untouched.
  bytes.assign(static_cast<std::size_t>(size), '\0');
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return stream && stream.gcount() == static_cast<std::streamsize>(bytes.size());
}

bool file_has_content(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  // Comparing sizes first avoids reading a file that cannot match.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != bytes.size() || ec) {
    return false;
  }
  std::ifstream stream(path, std::ios::binary);
  std::string existing(bytes.size(), '\0');
  stream.read(existing.data(), static_cast<std::streamsize>(existing.size()));
  return stream && existing == bytes;
}

void flush_tree(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw PublishError("cannot open " + dir + ": " + last_error());
  // syncfs covers the whole file system, so one descriptor on the folder is enough.
  const bool ok = syncfs(fd) == 0;
  const std::string reason = last_error();
  close(fd);
  if (!ok) throw PublishError("cannot flush " + dir + " to the disk: " + reason);
}

}  // namespace quor::publish
