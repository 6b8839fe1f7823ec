#include "patch/installed_files.h"

#include <string_view>
#include <unordered_set>

#include "common/json.h"
#include "patch/path_rules.h"
#include "patch/sha256.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr const char* kHeaderStart = "quor-installed 1 ";
// Far beyond any real record (a line is about 100 bytes); a larger file is not one we wrote.
constexpr std::uint64_t kMaxRecordBytes = 512ull * 1024 * 1024;
constexpr std::size_t kMaxHeaderBytes = 256;

std::string record_path(const std::string& client_dir) {
  return client_dir + "/" + kInstalledFilesName;
}

bool read_line(const std::string& line, InstalledFile& file) {
  Json element;
  std::string ignored;
  if (!parse_json(line, element, ignored) || !element.is_array() || element.size() != 3 ||
      !element[0].is_string() || !element[1].is_number_unsigned() || !element[2].is_string()) {
    return false;
  }
  file.path = element[0].get<std::string>();
  file.size = element[1].get<std::uint64_t>();
  file.sha256 = element[2].get<std::string>();
  return true;
}

// The record's text, only from a plain file of the player's own: whoever else may write the client
// folder could otherwise name the player's files in it, to have the launcher remove them. Never
// through a link.
bool read_own_record(const std::string& client_dir, std::string& text) {
  platform::HeldFolder client;
  platform::FolderEntry entry;
  platform::FileIdentity identity;
  platform::HeldFile record;
  if (!client.open(client_dir) || !client.entry(kInstalledFilesName, entry) ||
      entry.kind != platform::EntryKind::file || !entry.private_to_user ||
      entry.size > kMaxRecordBytes || !client.identify_file(kInstalledFilesName, identity) ||
      !record.open(client, kInstalledFilesName, identity)) {
    return false;
  }
  text.assign(static_cast<std::size_t>(entry.size), '\0');
  return record.read_at(0, text.data(), text.size()) == static_cast<long long>(text.size());
}

}  // namespace

std::string installed_list_digest(const std::vector<FileEntry>& entries) {
  // The fields go into one buffer, hashed at once rather than in a few calls per entry.
  std::string fields;
  std::size_t length = 0;
  for (const FileEntry& entry : entries) length += entry.path.size() + entry.sha256.size() + 24;
  fields.reserve(length);
  for (const FileEntry& entry : entries) {
    // NUL ends each field: no path or digest holds one, so no two lists give the same bytes.
    fields += entry.path;
    fields += '\0';
    fields += std::to_string(entry.size);
    fields += '\0';
    fields += entry.sha256;
    fields += '\0';
  }
  return sha256_hex(fields.data(), fields.size());
}

std::string read_installed_digest(const std::string& client_dir) {
  std::string head;
  platform::read_file_blocks(record_path(client_dir), 4096,
                             [&head](const unsigned char* data, std::size_t length) {
                               head.append(reinterpret_cast<const char*>(data), length);
                               return head.find('\n') == std::string::npos &&
                                      head.size() < kMaxHeaderBytes;
                             });
  const std::size_t lf = head.find('\n');
  const std::string start = kHeaderStart;
  if (lf == std::string::npos || head.compare(0, start.size(), start) != 0) return {};
  return head.substr(start.size(), lf - start.size());
}

bool read_installed_files(const std::string& client_dir, std::vector<InstalledFile>& files) {
  files.clear();
  std::string text;
  return read_own_record(client_dir, text) && installed_files_from_text(text, files);
}

bool installed_files_from_text(const std::string& text, std::vector<InstalledFile>& files) {
  files.clear();
  const std::size_t first_lf = text.find('\n');
  const std::string start = kHeaderStart;
  if (first_lf == std::string::npos || text.compare(0, start.size(), start) != 0) return false;
  for (std::size_t begin = first_lf + 1; begin < text.size();) {
    const std::size_t end = text.find('\n', begin);
    InstalledFile file;
    // A record cut short by a crash is not a record: every line ends with its LF.
    if (end == std::string::npos || !read_line(text.substr(begin, end - begin), file)) {
      files.clear();
      return false;
    }
    if (is_safe_manifest_path(file.path) && !is_reserved_client_path(file.path)) {
      files.push_back(std::move(file));
    }
    begin = end + 1;
  }
  return true;
}

std::vector<InstalledFile> unlisted_installed_files(const std::vector<InstalledFile>& installed,
                                                    const std::vector<FileEntry>& entries) {
  std::unordered_set<std::string_view, ManifestPathKeyHash, ManifestPathKeyEqual> listed;
  listed.reserve(entries.size());
  for (const FileEntry& entry : entries) listed.insert(entry.path);
  std::vector<InstalledFile> unlisted;
  for (const InstalledFile& file : installed) {
    if (listed.count(file.path) == 0) unlisted.push_back(file);
  }
  return unlisted;
}

std::string installed_files_text(const std::string& digest,
                                 const std::vector<InstalledFile>& files) {
  std::string text = kHeaderStart + digest + "\n";
  for (const InstalledFile& file : files) {
    // Paths from the verification index are not checked for UTF-8. One that is not cannot be
    // written as it is, and any other spelling could name a file of the player's: it is left out,
    // and so is never removed.
    try {
      text += Json::array({file.path, file.size, file.sha256}).dump();
    } catch (const Json::type_error&) {
      continue;
    }
    text += '\n';
  }
  return text;
}

bool write_installed_files(const std::string& client_dir, const std::string& digest,
                           const std::vector<InstalledFile>& files) {
  return platform::write_file_atomically(record_path(client_dir),
                                         installed_files_text(digest, files));
}

}  // namespace quor::patch
