#include "patch/game_files/checked_copy.h"

#include <string_view>

#include "patch/sha256.h"

namespace quor::patch {
namespace {

constexpr std::size_t kBlock = 1 << 20;
// Beside its file while it is written: a name no release lists, since it holds the launcher's
// own mark, and one a move into an empty folder never meets.
constexpr const char* kCopySuffix = ".quor-copy";

std::string os_words() { return platform::describe_os_error(platform::last_os_error()); }

// The digest of the file `name` of `folder` that is the file `identity`; "" when a read fails.
std::string digest_read_back(const platform::HeldFolder& folder, const std::string& name,
                             const platform::FileIdentity& identity, std::uint64_t size,
                             std::string& block) {
  platform::HeldFile copy;
  if (!copy.open(folder, name, identity)) return {};
  Sha256Stream stream;
  for (std::uint64_t at = 0; at < size;) {
    const long long got = copy.read_at(at, block.data(), block.size());
    if (got <= 0) return {};
    sha256_update(stream, block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  char extra = 0;
  if (copy.read_at(size, &extra, 1) != 0) return {};
  return sha256_finish_hex(stream);
}

// Writes the source into the temporary file; its digest, or "" with `error` set.
std::string write_copy(platform::HeldFile& source, std::uint64_t size,
                       const platform::HeldFolder& to, const std::string& temp,
                       const platform::FileIdentity& identity, const std::string& shown_as,
                       const std::atomic<bool>* cancel, std::string& block, std::string& error) {
  Sha256Stream stream;
  for (std::uint64_t at = 0; at < size;) {
    if (cancel != nullptr && cancel->load()) {
      error = "Cancelled";
      return {};
    }
    const long long got = source.read_at(at, block.data(), block.size());
    if (got <= 0) {
      error = got < 0 ? "Cannot read " + shown_as + " from the game folder: " + os_words()
                      : shown_as + " became shorter while it was copied";
      return {};
    }
    if (!to.write_at(temp, identity, at, block.data(), static_cast<std::size_t>(got))) {
      error = "Cannot write " + shown_as + " in the new folder: " + os_words();
      return {};
    }
    sha256_update(stream, block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  char extra = 0;
  if (source.read_at(size, &extra, 1) != 0) {
    error = shown_as + " grew while it was copied";
    return {};
  }
  if (!to.sync_file(temp, identity)) {
    error = "Cannot write " + shown_as + " in the new folder: " + os_words();
    return {};
  }
  return sha256_finish_hex(stream);
}

void remove_copy(const platform::HeldFolder& to, const std::string& name,
                 const platform::FileIdentity& identity) {
  platform::HeldFile copy;
  if (copy.open(to, name, identity)) copy.remove();
}

}  // namespace

CheckedCopy copy_checked(platform::HeldFile& source, const platform::HeldFolder& to,
                         const std::string& name, const std::string& shown_as,
                         const std::atomic<bool>* cancel) {
  CheckedCopy result;
  platform::FileInfo info;
  if (!source.info(info)) {
    result.error = "Cannot read " + shown_as + " from the game folder: " + os_words();
    return result;
  }
  const std::string temp = name + kCopySuffix;
  platform::FileIdentity identity;
  if (!to.create_file(temp, info.size, identity)) {
    result.error = "Cannot write " + shown_as + " in the new folder: " + os_words();
    return result;
  }
  std::string block(kBlock, '\0');
  const std::string written =
      write_copy(source, info.size, to, temp, identity, shown_as, cancel, block, result.error);
  if (written.empty()) {
    remove_copy(to, temp, identity);
    return result;
  }
  // What the disk gives back, not what was handed to it.
  if (digest_read_back(to, temp, identity, info.size, block) != written) {
    remove_copy(to, temp, identity);
    result.error = "The copy of " + shown_as + " in the new folder does not read back as written";
    return result;
  }
  platform::HeldFile copy;
  bool taken = false;
  std::uint32_t code = 0;
  if (!copy.open(to, temp, identity) || !copy.move_to_free_name(to, name, taken, &code)) {
    copy.close();
    remove_copy(to, temp, identity);
    result.error = taken ? "Something else appeared at " + shown_as + " in the new folder"
                         : "Cannot write " + shown_as +
                               " in the new folder: " + platform::describe_os_error(code);
    return result;
  }
  result.identity = identity;
  result.sha256 = written;
  return result;
}

}  // namespace quor::patch
