// The file helpers of temp_dir.h, apart from the folder itself so that every edition's tests
// share them.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.h"

namespace quor::test {
namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream.close();
  if (!stream) throw std::runtime_error("cannot write test file " + path);
}

// One read into a buffer of the file's size: tests compare clients of tens of MiB, and a
// character-by-character read of those is slow in a Debug build.
std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary | std::ios::ate);
  if (!stream) throw std::runtime_error("cannot read test file " + path);
  const std::streamoff size = stream.tellg();
  if (size < 0) throw std::runtime_error("cannot size test file " + path);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  stream.seekg(0);
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file another process is shortening right now gives what was left of it.
  bytes.resize(static_cast<std::size_t>(stream.gcount()));
  return bytes;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace quor::test
