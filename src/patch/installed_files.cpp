#include "patch/installed_files.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/json.h"
#include "patch/path_rules.h"
#include "patch/sha256.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr const char* kHeaderStart = "quor-installed 1 ";
constexpr std::size_t kMaxHeaderBytes = 256;
// A line as written is at most about 1,600 bytes: a path of 240 bytes, each escaped in at most six,
// a size of 20 digits and a digest of 64.
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kDigestLength = 64;
constexpr std::size_t kReadBlock = 1 << 20;

using ListedFiles = std::unordered_set<std::string_view, ClientFileKeyHash, ClientFileKeyEqual>;

std::string record_path(const std::string& client_dir) {
  return client_dir + "/" + kInstalledFilesName;
}

// A whole decimal number as the JSON library writes an unsigned 64-bit one: digits only, no
// leading zero, within range.
bool read_size(std::string_view text, std::uint64_t& size) {
  if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  size = value;
  return true;
}

// One JSON string, quotes included. Plain ASCII, as nearly every path is, is its own text; the
// JSON library reads anything else (escapes, and UTF-8, which it checks).
bool read_string(std::string_view quoted, std::string& out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  bool plain = true;
  for (const char c : inner) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(inner);
    return true;
  }
  Json value;
  std::string ignored;
  if (!parse_json(std::string(quoted), value, ignored) || !value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// A line as installed_files_text writes it, ["<path>",<size>,"<64 hex digits>"], and nothing else.
// The digest and the size hold no comma or quote, so they are found from the end.
bool read_line(std::string_view line, InstalledFile& file) {
  constexpr std::size_t kTail = 2 + kDigestLength + 2;  // ,"<digest>"]
  if (line.size() < 2 + kTail || line.compare(0, 1, "[") != 0) return false;
  const std::string_view tail = line.substr(line.size() - kTail);
  if (tail.compare(0, 2, ",\"") != 0 || tail.compare(kTail - 2, 2, "\"]") != 0 ||
      !is_sha256_text(tail.substr(2, kDigestLength))) {
    return false;
  }
  const std::string_view head = line.substr(1, line.size() - 1 - kTail);  // "<path>",<size>
  const std::size_t comma = head.rfind(',');
  if (comma == std::string_view::npos || !read_size(head.substr(comma + 1), file.size) ||
      !read_string(head.substr(0, comma), file.path)) {
    return false;
  }
  file.sha256.assign(tail.substr(2, kDigestLength));
  return true;
}

// A record's text as it comes, in blocks of any size: each file it names goes to `kept` unless
// `listed` names it. Holds the line a block ends inside, never more.
class RecordReader {
 public:
  RecordReader(const ListedFiles* listed, std::vector<InstalledFile>& kept,
               RecordedSizes* listed_sizes = nullptr)
      : listed_(listed), kept_(kept), listed_sizes_(listed_sizes) {}

  void feed(std::string_view block) {
    while (!block.empty() && !failed_) {
      const std::size_t lf = block.find('\n');
      if (lf == std::string_view::npos) {
        partial_.append(block);
        failed_ = partial_.size() > kMaxLineBytes;
        return;
      }
      if (partial_.empty()) {
        take(block.substr(0, lf));
      } else {
        partial_.append(block.substr(0, lf));
        take(partial_);
        partial_.clear();
      }
      block.remove_prefix(lf + 1);
    }
  }

  // True when the text was a whole record. A record cut short by a crash is not a record: every
  // line ends with its LF.
  bool finish() {
    const bool whole = !failed_ && header_seen_ && partial_.empty();
    if (!whole) {
      kept_.clear();
      if (listed_sizes_ != nullptr) listed_sizes_->clear();
    }
    return whole;
  }

 private:
  void take(std::string_view line) {
    if (line.size() > kMaxLineBytes) {
      failed_ = true;
    } else if (!header_seen_) {
      header_seen_ = true;
      failed_ = line.compare(0, std::string_view(kHeaderStart).size(), kHeaderStart) != 0;
    } else if (!read_line(line, file_)) {
      failed_ = true;
    } else if (!is_safe_manifest_path(file_.path) || is_reserved_client_path(file_.path)) {
      return;
    } else if (listed_ == nullptr || listed_->count(file_.path) == 0) {
      kept_.push_back(std::move(file_));
      file_ = InstalledFile{};
    } else if (listed_sizes_ != nullptr) {
      listed_sizes_->insert_or_assign(file_.path, file_.size);
    }
  }

  const ListedFiles* listed_;
  std::vector<InstalledFile>& kept_;
  RecordedSizes* listed_sizes_;
  std::string partial_;
  InstalledFile file_;
  bool header_seen_ = false;
  bool failed_ = false;
};

// Reads the record, only from a plain file of the player's own: whoever else may write the client
// folder could otherwise name the player's files in it, to have the launcher remove them. Never
// through a link, and never more than a record can be.
bool read_own_record(const platform::HeldFolder& client, RecordReader& reader) {
  platform::FolderEntry entry;
  platform::FileIdentity identity;
  platform::HeldFile record;
  if (!client.entry(kInstalledFilesName, entry) ||
      entry.kind != platform::EntryKind::file || !entry.private_to_user ||
      entry.size > kMaxInstalledRecordBytes ||
      !client.identify_file(kInstalledFilesName, identity) ||
      !record.open(client, kInstalledFilesName, identity)) {
    return false;
  }
  std::string block(kReadBlock, '\0');
  for (std::uint64_t at = 0; at < entry.size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, entry.size - at));
    const long long got = record.read_at(at, block.data(), want);
    if (got <= 0) return false;
    reader.feed(std::string_view(block.data(), static_cast<std::size_t>(got)));
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::string file_line(const InstalledFile& file) {
  // A digest that is none could never be met again; and paths from the verification index are
  // not checked for UTF-8: one that is not cannot be written as it is, and any other spelling
  // could name a file of the player's. Either is left out, and so never removed.
  if (!is_sha256_text(file.sha256)) return {};
  try {
    return Json::array({file.path, file.size, file.sha256}).dump() + '\n';
  } catch (const Json::type_error&) {
    return {};
  }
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

bool read_unlisted_installed_files(const std::string& client_dir,
                                   const std::vector<FileEntry>& entries,
                                   std::vector<InstalledFile>& unlisted,
                                   RecordedSizes* listed_sizes) {
  unlisted.clear();
  if (listed_sizes != nullptr) listed_sizes->clear();
  ListedFiles listed;
  listed.reserve(entries.size());
  for (const FileEntry& entry : entries) listed.insert(entry.path);
  RecordReader reader(&listed, unlisted, listed_sizes);
  platform::HeldFolder client;
  if (!client.open(client_dir) || !read_own_record(client, reader)) {
    unlisted.clear();
    if (listed_sizes != nullptr) listed_sizes->clear();
    return false;
  }
  return reader.finish();
}

bool read_installed_files(const platform::HeldFolder& client, std::vector<InstalledFile>& files) {
  files.clear();
  RecordReader reader(nullptr, files);
  if (!read_own_record(client, reader)) {
    files.clear();
    return false;
  }
  return reader.finish();
}

bool installed_files_from_text(const std::string& text, std::vector<InstalledFile>& files,
                               std::size_t block) {
  files.clear();
  RecordReader reader(nullptr, files);
  const std::string_view whole(text);
  if (block == 0) block = whole.size();
  for (std::size_t at = 0; at < whole.size(); at += block) reader.feed(whole.substr(at, block));
  return reader.finish();
}

std::string installed_files_text(const std::string& digest,
                                 const std::vector<InstalledFile>& files) {
  std::string text = kHeaderStart + digest + "\n";
  for (const InstalledFile& file : files) text += file_line(file);
  return text;
}

bool write_installed_files(const std::string& client_dir, const std::string& digest,
                           const std::vector<InstalledFile>& listed,
                           const std::vector<InstalledFile>& pending) {
  std::string text = installed_files_text(pending.empty() ? digest : "pending", listed);
  if (!pending.empty()) {
    std::string lines;
    for (const InstalledFile& file : pending) lines += file_line(file);
    if (text.size() + lines.size() <= kMaxInstalledRecordBytes) {
      text += lines;
    } else {
      text = installed_files_text(digest, listed);
    }
  }
  return platform::write_file_atomically(record_path(client_dir), text);
}

}  // namespace quor::patch
