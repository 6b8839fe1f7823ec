// Whole-file and streamed reads and writes: FileWriter, FileReader and the helpers built on them.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/block_reads.h"
#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {

// ---- FileWriter --------------------------------------------------------------------------------

FileWriter::~FileWriter() { posix::close_quietly(handle_); }

bool FileWriter::open(const std::string& path) {
  posix::close_quietly(handle_);
  failed_ = false;
  path_ = path;
  handle_ = posix::create_fresh_file(path, 0644);
  return handle_ >= 0;
}

bool FileWriter::write(const void* data, std::size_t length) {
  if (handle_ < 0 || !posix::io_allowed(testing::IoOperation::write, path_) ||
      !posix::write_all(handle_, data, length)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool FileWriter::set_mode(std::uint32_t mode) {
  if (handle_ < 0 || ::fchmod(handle_, static_cast<mode_t>(mode & 0777)) != 0) {
    failed_ = true;
    return false;
  }
  return true;
}

bool FileWriter::sync_and_close() {
  if (handle_ < 0) return false;
  const bool synced =
      posix::io_allowed(testing::IoOperation::sync, path_) && ::fsync(handle_) == 0;
  const bool closed = ::close(handle_) == 0;
  handle_ = -1;
  return synced && closed && !failed_;
}

bool FileWriter::close() {
  if (handle_ < 0) return false;
  const bool closed = ::close(handle_) == 0;
  handle_ = -1;
  return closed && !failed_;
}

// ---- FileReader --------------------------------------------------------------------------------

FileReader::~FileReader() { close(); }

namespace {

ReadFailure read_failure_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ReadFailure::missing;
    case ELOOP:   // a link, refused by O_NOFOLLOW
    case EINVAL:  // not a regular file (open_regular_at)
    case EISDIR:
    case ENXIO:
      return ReadFailure::not_plain;
    case EACCES:
    case EPERM:
      return ReadFailure::denied;
    default:
      return ReadFailure::failed;
  }
}

}  // namespace

bool FileReader::open(const std::string& path) {
  close();
  handle_ = posix::open_regular_for_reading(path);
  if (handle_ < 0) failure_ = read_failure_of(errno);
  return handle_ >= 0;
}

bool FileReader::open(const HeldFolder& folder, const std::string& name) {
  close();
  if (!folder.is_open()) {
    failure_ = ReadFailure::missing;
    return false;
  }
  if (!posix::io_allowed(testing::IoOperation::open_for_read, folder.path() + "/" + name)) {
    failure_ = read_failure_of(errno);
    return false;
  }
  handle_ = posix::open_regular_for_reading_at(static_cast<int>(folder.handle_), name, O_NOFOLLOW);
  if (handle_ < 0) {
    failure_ = read_failure_of(errno);
    return false;
  }
  ::posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

long long FileReader::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (handle_ < 0) return -1;
  const long long got = posix::read_full_at(static_cast<int>(handle_), offset, buffer, length);
  if (got < 0) failure_ = read_failure_of(errno);
  return got;
}

bool FileReader::info(FileInfo& info) {
  struct stat st {};
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
  info = posix::file_info_of(st);
  return true;
}

void FileReader::close() {
  posix::close_quietly(static_cast<int>(handle_));
  handle_ = -1;
  failure_ = ReadFailure::none;
}

// ---- Whole files -------------------------------------------------------------------------------

namespace {

// What the launcher keeps for itself in the data folder (the preferences, the stamp cache, a
// staged launcher) is the player's alone; elsewhere a new file gets the usual rights less the
// player's file-creation mask.
bool in_data_folder(const std::string& path) {
  return posix::same_folder(posix::folder_of(path), posix::data_folder_location());
}

// The mode is set on the open file, never through its name: the folder may be shared, and a name
// can be swapped for a link between two calls. `error_code`, when given, receives the errno value
// of the first step that failed.
bool write_atomically(const std::string& path, const std::string& temp, std::string_view bytes,
                      const std::uint32_t* mode, std::uint32_t* error_code) {
  int error = 0;
  // errno is read right after the call that failed, before anything else can change it.
  const auto step = [&error](bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
    return ok;
  };
  FileWriter writer;
  bool ok = step(writer.open(temp));
  if (mode != nullptr) {
    ok = ok && step(writer.set_mode(*mode));
  } else if (ok && in_data_folder(path)) {
    ok = step(writer.set_mode(0600));
  }
  ok = ok && step(writer.write(bytes.data(), bytes.size()));
  ok = step(writer.sync_and_close()) && ok;
  ok = ok && step(posix::io_allowed(testing::IoOperation::rename, path) &&
                  ::rename(temp.c_str(), path.c_str()) == 0);
  if (!ok) {
    ::unlink(temp.c_str());
    if (error_code != nullptr) *error_code = static_cast<std::uint32_t>(error);
    return false;
  }
  posix::sync_folder(posix::folder_of(path));
  return true;
}

}  // namespace

bool write_file_atomically(const std::string& path, std::string_view bytes) {
  return write_atomically(path, path + ".tmp", bytes, nullptr, nullptr);
}

bool write_file_atomically(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  return write_atomically(path, path + ".tmp", bytes, &mode, nullptr);
}

bool write_shared_file_atomically(const std::string& path, std::string_view bytes,
                                  std::uint32_t& error_code) {
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  return write_atomically(path, temp, bytes, nullptr, &error_code);
}

std::string describe_os_error(std::uint32_t error_code) {
  return std::generic_category().message(static_cast<int>(error_code));
}

namespace posix {

bool read_open_file(int fd, const std::string& path, std::uint64_t max_bytes, std::string& out) {
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= max_bytes;
  std::string content;
  if (ok) {
    // Fresh memory is costly to touch on some machines: size the buffer once from the hint.
    content.reserve(static_cast<std::size_t>(st.st_size));
    // The size is only a hint (the file may grow, /proc files report 0): read until the end, but
    // never keep more than the caller allows.
    char block[65536];
    for (;;) {
      const long long got = posix::io_allowed(testing::IoOperation::read, path)
                                ? posix::read_full(fd, block, sizeof block)
                                : -1;
      if (got < 0 || content.size() + static_cast<std::uint64_t>(got) > max_bytes) {
        ok = false;
        break;
      }
      if (got == 0) break;
      content.append(block, static_cast<std::size_t>(got));
    }
  }
  close_quietly(fd);
  if (ok) out = std::move(content);
  return ok;
}

}  // namespace posix

bool read_file(const std::string& path, std::string& out, std::uint64_t max_bytes) {
  const int fd = posix::open_regular_for_reading(path);
  if (fd < 0) return false;
  return posix::read_open_file(fd, path, max_bytes, out);
}


bool read_file_blocks(const std::string& path, std::size_t block_size,
                      const std::function<bool(const unsigned char*, std::size_t)>& on_block) {
  if (block_size == 0) return false;
  const int fd = posix::open_regular_for_reading(path);
  if (fd < 0) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const bool ok = read_in_blocks(
      block_size,
      [&](unsigned char* buffer, std::size_t length) -> long long {
        return posix::io_allowed(testing::IoOperation::read, path)
                   ? posix::read_full(fd, buffer, length)
                   : -1;
      },
      on_block);
  posix::close_quietly(fd);
  return ok;
}

}  // namespace quor::platform
