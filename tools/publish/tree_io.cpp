#include "tree_io.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "publish.h"

namespace quor::publish {
namespace fs = std::filesystem;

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
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.close();
    if (!stream) {
      fs::remove(temporary, ec);
      throw PublishError("cannot write " + temporary);
    }
  }
  if (executable) {
    fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec,
                    fs::perm_options::replace, ec);
  }
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw PublishError("cannot replace " + path + ": " + ec.message());
  }
}

std::string read_whole_file(const std::string& path, std::uint64_t max_bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw PublishError("cannot read " + path + ": not a file");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw PublishError("cannot read " + path + ": " + ec.message());
  if (size > max_bytes) {
    throw PublishError("cannot read " + path + ": larger than " + std::to_string(max_bytes) +
                       " bytes");
  }
  std::ifstream stream(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!stream || stream.gcount() != static_cast<std::streamsize>(bytes.size())) {
    throw PublishError("cannot read " + path);
  }
  return bytes;
}

bool file_has_content(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != bytes.size() || ec) {
    return false;
  }
  std::ifstream stream(path, std::ios::binary);
  std::string existing(bytes.size(), '\0');
  stream.read(existing.data(), static_cast<std::streamsize>(existing.size()));
  return stream && existing == bytes;
}

}  // namespace quor::publish
