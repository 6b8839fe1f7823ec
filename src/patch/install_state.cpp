#include "patch/install_state.h"

#include <limits>

#include "common/text.h"
#include "patch/sha256.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// Far beyond any real cache (a stamp is about 150 bytes); a larger file is not one we wrote.
constexpr std::uint64_t kMaxStampCacheBytes = 512ull * 1024 * 1024;
// The marker's first line is a version label; reading stops here even without a line break.
constexpr std::size_t kMaxMarkerLineBytes = 64 * 1024;

std::string version_marker_path(const std::string& client_dir) {
  return client_dir + "/" + kVersionMarkerName;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string file_index_path() { return platform::data_dir() + "/file_index.json"; }

Json read_stamp_cache(bool full_check) {
  // A full check must not trust a single stamp, so it starts from nothing.
  if (full_check) return Json::object();
  std::string text;
  if (!platform::read_file(file_index_path(), text, kMaxStampCacheBytes)) return Json::object();
  return stamp_cache_from_text(text);
}

Json stamp_cache_from_text(const std::string& text) {
  // A damaged cache (one nested deeper than the launcher ever writes, too) only costs hashing time.
  Json root;
  std::string ignored;
  if (!parse_json(text, root, ignored) || root.is_null()) return Json::object();
  return root;
}

Json& folder_stamps(Json& index, const std::string& client_dir) {
  Json& folder = index[client_dir];
  if (!folder.is_object()) folder = Json::object();
  return folder;
}

StampTable load_stamp_table(const Json& folder) {
  StampTable table;
  if (!folder.is_object()) return table;
  for (const auto& [path, stamp] : folder.items()) {
    if (!stamp.is_object()) continue;
    FileStamp entry;
    entry.size = read_u64(stamp, "size");
    entry.mtime = read_u64(stamp, "mtime");
    entry.sha256 = stamp.value("sha256", std::string());
    table.emplace(path, std::move(entry));
  }
  return table;
}

Json make_stamp(std::uint64_t size, std::uint64_t mtime, const std::string& sha256) {
  return Json{{"size", size}, {"mtime", mtime}, {"sha256", sha256}};
}

void write_stamp_cache(const Json& index) {
  // Paths from the verification index are not checked for UTF-8; replacing a broken sequence
  // costs that one file its stamp instead of losing the whole cache to an exception.
  const std::string text = index.dump(-1, ' ', false, Json::error_handler_t::replace);
  platform::write_file_atomically(file_index_path(), text);
}

std::string read_installed_version(const std::string& client_dir, bool* readable) {
  std::string line;
  const std::string marker = version_marker_path(client_dir);
  // Only the first line matters, so the reader stops early once it has it.
  const bool read = platform::read_file_blocks(
      marker, 4096, [&line](const unsigned char* data, std::size_t length) {
        line.append(reinterpret_cast<const char*>(data), length);
        return line.find('\n') == std::string::npos && line.size() < kMaxMarkerLineBytes;
      });
  const bool stopped_after_first_line =
      line.find('\n') != std::string::npos || line.size() >= kMaxMarkerLineBytes;
  if (readable != nullptr) {
    *readable = read || stopped_after_first_line || !platform::path_exists(marker);
  }
  const std::size_t lf = line.find('\n');
  if (lf != std::string::npos) line.resize(lf);

  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n' || is_blank(line[end - 1]))) {
    --end;
  }
  std::size_t begin = 0;
  while (begin < end && is_blank(line[begin])) ++begin;
  return line.substr(begin, end - begin);
}

void write_installed_version(const std::string& client_dir, const std::string& version) {
  // A release without a version label says nothing about the folder: keep the old marker.
  if (version.empty()) return;
  const std::string path = version_marker_path(client_dir);
  const std::string content = version + "\n";
  // Every up-to-date run ends here: a marker that already says exactly this is left alone, which
  // spares the fast path two syncs to disk.
  std::string current;
  if (platform::read_file(path, current, content.size() + 1) && current == content) return;
  platform::write_file_atomically(path, content);
}

void make_parent_dirs(const std::string& path) {
  // Only the native separators count ("\" is an ordinary file name character on Linux; paths
  // from the service had theirs converted when they were joined to the client folder).
  std::size_t last = path.size();
  while (last > 0 && !is_native_separator(path[last - 1])) --last;
  if (last <= 1) return;
  --last;
  const std::string parent = path.substr(0, last);
  // A repair calls this for every file and spilled chunk, nearly always for folders that are
  // already there: one look saves a creation attempt per level.
  if (platform::path_exists(parent)) return;
  // Position 0 is the root of an absolute path: there is nothing to create before it.
  for (std::size_t i = 1; i < parent.size(); ++i) {
    if (is_native_separator(parent[i])) platform::create_directory(parent.substr(0, i));
  }
  platform::create_directory(parent);
}

bool remove_staging_folder(const std::string& client_dir) {
  platform::HeldFolder client;
  // No client folder, no staging folder in it.
  if (!client.open(client_dir)) return !platform::path_exists(client_dir);
  return client.remove(kStagingFolderName);
}

std::string staging_file_name(const std::string& path) {
  return sha256_hex(path.data(), path.size()) + ".tmp";
}

}  // namespace quor::patch
