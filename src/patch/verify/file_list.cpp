#include "patch/verify/file_list.h"

#include <algorithm>

#include <zstd.h>

#include <limits>
#include <set>
#include <string_view>

#include "common/text.h"
#include "patch/path_rules.h"
#include "patch/signature.h"
#include "patch/release/signed_document.h"
#include "patch/verify/document_delta.h"
#include "patch/zstd_codec.h"

namespace quor::patch {
namespace {

constexpr std::int32_t kIndexTimeoutMs = 12000;
constexpr std::int32_t kCompressedManifestTimeoutMs = 15000;
constexpr std::int32_t kCompressedRetries = 1;
constexpr const char* kIndexName = "verify_index.tsv.zst";
constexpr const char* kCompressedManifestName = "manifest.json.zst";

// Listed paths seen so far, by the file they name: an open-addressing table of views into the
// document being read. A hash set's node per path cost a tenth of a fast-path run over 100,000
// files; this table is allocated once for the expected count.
class SeenPaths {
 public:
  explicit SeenPaths(std::size_t expected) : slots_(slot_count_for(expected)) {}

  // False when a path naming the same file is already in. `path` is not empty.
  bool insert(std::string_view path) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    if (!place(slots_, path)) return false;
    ++count_;
    return true;
  }

  bool contains(std::string_view path) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = ManifestPathKeyHash{}(path) & mask;; i = (i + 1) & mask) {
      if (slots_[i].empty()) return false;
      if (ManifestPathKeyEqual{}(slots_[i], path)) return true;
    }
  }

 private:
  static std::size_t slot_count_for(std::size_t expected) {
    std::size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    return slots;
  }

  // Linear probing; an empty view marks a free slot.
  static bool place(std::vector<std::string_view>& slots, std::string_view path) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = ManifestPathKeyHash{}(path) & mask;; i = (i + 1) & mask) {
      if (slots[i].empty()) {
        slots[i] = path;
        return true;
      }
      if (ManifestPathKeyEqual{}(slots[i], path)) return false;
    }
  }

  void grow() {
    std::vector<std::string_view> larger(slots_.size() * 2);
    for (const std::string_view path : slots_) {
      if (!path.empty()) place(larger, path);
    }
    slots_.swap(larger);
  }

  std::vector<std::string_view> slots_;
  std::size_t count_ = 0;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The paths whose folders the tree check must look at, as views into the document: one for each
// run of paths in the same folder, since lists name thousands of files per folder one after the
// other. Noted while each path is read, when its bytes are at hand.
class FoldersToCheck {
 public:
  void note(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    if (end == 0) return;  // a file at the top has no folder to check
    const std::string_view folder = path.substr(0, end);
    if (folder == previous_) return;
    paths_.push_back(path);
    // A path ending in a separator is not looked up as a folder of itself, so it cannot stand for
    // the paths inside it.
    previous_ = end < path.size() ? folder : std::string_view();
  }
  const std::vector<std::string_view>& paths() const { return paths_; }

 private:
  std::vector<std::string_view> paths_;
  std::string_view previous_;
};

// True when a folder of `path` is itself a listed file: "a" for "a/b", "x" for "x/", and "x/" (a
// file named with a trailing separator) for "x/y".
bool lies_inside_listed_file(std::string_view path, const SeenPaths& listed) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!is_separator(path[i])) continue;
    if (listed.contains(path.substr(0, i))) return true;
    if (i + 1 < path.size() && listed.contains(path.substr(0, i + 1))) return true;
  }
  return false;
}

// False with the failure message naming the first path, in list order, that lies inside another
// listed file. No folder holds both a file and that file's own contents: every run would replace
// the one and then fail at the other, or the other way round. Runs once the whole list is in,
// since the file may be listed after what it would contain.
bool admit_tree(const FoldersToCheck& folders, const SeenPaths& listed, std::string& error) {
  for (const std::string_view path : folders.paths()) {
    if (lies_inside_listed_file(path, listed)) {
      error = "Manifest path inside a listed file rejected: " + std::string(path);
      return false;
    }
  }
  return true;
}

// False with the failure message when `path` may not join the list: unsafe, one of the
// launcher's own names, or naming a file an earlier entry already names. Two entries for one file
// would have every run rewrite it with one of the two contents and find it damaged by the other.
// `path` must outlive `seen` and `folders`.
bool admit_path(std::string_view path, SeenPaths& seen, FoldersToCheck& folders,
                std::string& error) {
  if (!is_safe_manifest_path(path)) {
    error = "Unsafe manifest path rejected: " + std::string(path);
    return false;
  }
  if (is_reserved_client_path(path)) {
    error = "Reserved manifest path rejected: " + std::string(path);
    return false;
  }
  if (!seen.insert(path)) {
    error = "Duplicate manifest path rejected: " + std::string(path);
    return false;
  }
  folders.note(path);
  return true;
}

// The listed path of a manifest element, as a view into the document; empty when there is none.
std::string_view listed_path(const Json& file) {
  const auto found = file.find("path");
  if (found == file.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

std::string read_string(const Json& object, const char* key, const char* fallback = "") {
  return object.value(key, std::string(fallback));
}

TransferResult fetch_compressed(TransferSession* session, const std::vector<std::string>& mirrors,
                                const std::string& address, std::int32_t timeout_ms,
                                std::uint64_t raw_size) {
  const std::uint64_t max_body = compressed_document_limit(raw_size);
  if (is_absolute_url(address)) {
    return transfer_get_with_retry(session, address, timeout_ms, kCompressedRetries, {}, nullptr,
                                   max_body);
  }
  return transfer_get_from_mirrors(session, mirrors, address, timeout_ms, {}, nullptr, max_body);
}

// The next line of `text` from `pos` without its LF (and one CR right before the LF).
std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find('\n', pos);
  std::string_view line;
  if (end == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
  } else {
    line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

struct IndexLine {
  std::string_view path, size, sha256, v, mark, player_mark;
};

// False for a line with fewer than four TABs. Column 5 runs to the next TAB, column 6 (empty when
// there is none) is everything after it.
bool split_index_line(std::string_view line, IndexLine& out) {
  std::size_t tabs[4];
  std::size_t from = 0;
  for (std::size_t& tab : tabs) {
    tab = line.find('\t', from);
    if (tab == std::string_view::npos) return false;
    from = tab + 1;
  }
  out.path = line.substr(0, tabs[0]);
  out.size = line.substr(tabs[0] + 1, tabs[1] - tabs[0] - 1);
  out.sha256 = line.substr(tabs[1] + 1, tabs[2] - tabs[1] - 1);
  out.v = line.substr(tabs[2] + 1, tabs[3] - tabs[2] - 1);
  out.mark = line.substr(tabs[3] + 1);
  const std::size_t sixth = out.mark.find('\t');
  if (sixth != std::string_view::npos) {
    out.player_mark = out.mark.substr(sixth + 1);
    out.mark = out.mark.substr(0, sixth);
  }
  return true;
}

bool is_set_mark(std::string_view mark) { return !mark.empty() && mark.front() == '1'; }

// Outcome of the index form: used, not usable (fall back to the manifest), or failed for good.
enum class IndexOutcome { used, fall_back, failed };

IndexOutcome load_from_index(TransferSession* session, const std::vector<std::string>& mirrors,
                             const Json& release, const std::string& client_dir,
                             std::vector<FileEntry>& entries, std::uint64_t& total_size,
                             std::string& error, ListTexts* lists) {
  const std::string url = read_string(release, "verify_zst_url");
  const std::string signature = read_string(release, "verify_sig");
  const std::uint64_t raw_size = read_u64(release, "verify_raw_size");
  if (url.empty() || signature.empty() || raw_size < 1 || raw_size > kMaxVerifyIndexBytes) {
    return IndexOutcome::fall_back;
  }

  std::string text;
  // Signed already when it comes from the held index; any failure there leaves the whole index.
  const HeldUse from_held =
      lists != nullptr ? take_from_held(session, mirrors, release, kIndexList, *lists, text)
                       : HeldUse::none;
  if (from_held == HeldUse::none) {
    const TransferResult fetched =
        fetch_compressed(session, mirrors, url, kIndexTimeoutMs, raw_size);
    if (!fetched.ok || fetched.body.empty()) return IndexOutcome::fall_back;
    if (!zstd_decompress_exact(fetched.body, raw_size, text)) return IndexOutcome::fall_back;

    // Past this point the index was delivered intact, so a bad signature means tampering: no
    // other form of the list may be trusted instead.
    if (!verify_signature_hex(text.data(), text.size(), signature)) {
      error = std::string("SECURITY ERROR: Invalid Ed25519 signature on ") + kIndexName;
      return IndexOutcome::failed;
    }
  }
  if (!parse_verify_index(text, client_dir, entries, total_size, error)) {
    return IndexOutcome::failed;
  }
  if (lists != nullptr && from_held != HeldUse::as_is) lists->index.taken = std::move(text);
  return IndexOutcome::used;
}

std::set<std::string> critical_set_of(const Json& manifest) {
  std::set<std::string> result;
  const auto it = manifest.find("critical_maps");
  if (it == manifest.end() || !it->is_array()) return result;
  for (const Json& element : *it) {
    if (element.is_string()) result.insert(to_lower_ascii(element.get<std::string>()));
  }
  return result;
}

// Whether a manifest element lists the player's file: its "player_file" member, absent or a
// boolean. False with the failure message for any other type, which no launcher could read as the
// realm meant it: taken as absent, the player's file would be repaired; taken as set, a file of
// the release would never be.
bool read_player_file(const Json& file, const std::string& path, bool& player_file,
                      std::string& error) {
  const auto member = file.find("player_file");
  player_file = false;
  if (member == file.end()) return true;
  if (!member->is_boolean()) {
    error = "Manifest member player_file is not true or false: " + path;
    return false;
  }
  player_file = member->get<bool>();
  return true;
}

bool entries_from_manifest(const Json& manifest, const std::string& client_dir,
                           std::vector<FileEntry>& entries, std::uint64_t& total_size,
                           std::string& error) {
  const std::set<std::string> critical_set = critical_set_of(manifest);
  const Json& files = manifest.at("files");
  SeenPaths seen(files.size());
  FoldersToCheck folders;
  for (const Json& file : files) {
    FileEntry entry;
    entry.path = read_string(file, "path");
    if (!admit_path(listed_path(file), seen, folders, error)) return false;
    entry.size = read_u64(file, "size");
    entry.sha256 = read_string(file, "sha256");
    entry.v = read_string(file, "v");
    entry.critical = is_critical_file(entry.path, critical_set);
    if (!read_player_file(file, entry.path, entry.player_file, error)) return false;
    entry.player_file = entry.player_file || is_game_settings_path(entry.path);
    entry.full_path = join_client_path(client_dir, entry.path);
    total_size += entry.size;
    entries.push_back(std::move(entry));
  }
  return admit_tree(folders, seen, error);
}

// True when the held list serves: as it is (nothing to fetch) or through a delta, which is then
// being fetched.
bool prefetch_from_held(TransferSession* session, const std::vector<std::string>& mirrors,
                        const Json& release, const ListDocument& list, ListTexts* lists) {
  if (lists == nullptr) return false;
  const HeldPlan plan = plan_from_held(*lists, release, list);
  if (plan.use == HeldUse::delta) prefetch_delta(session, mirrors, plan.delta);
  return plan.use != HeldUse::none;
}

void prefetch_compressed(TransferSession* session, const std::vector<std::string>& mirrors,
                         const std::string& address, std::int32_t timeout_ms,
                         std::uint64_t raw_size) {
  const std::uint64_t max_body = compressed_document_limit(raw_size);
  if (is_absolute_url(address)) {
    prefetch_with_retry(session, address, timeout_ms, kCompressedRetries, max_body);
  } else {
    prefetch_from_mirrors(session, mirrors, address, timeout_ms, max_body);
  }
}

}  // namespace

std::uint64_t compressed_document_limit(std::uint64_t raw_size) {
  return ZSTD_compressBound(static_cast<std::size_t>(raw_size));
}

bool manifest_file_entries(const Json& manifest, const std::string& client_dir,
                           std::vector<FileEntry>& entries, std::uint64_t& total_size,
                           std::string& error) {
  entries.clear();
  total_size = 0;
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    error = "Invalid manifest schema";
    return false;
  }
  return entries_from_manifest(manifest, client_dir, entries, total_size, error);
}

bool parse_verify_index(const std::string& text, const std::string& client_dir,
                        std::vector<FileEntry>& entries, std::uint64_t& total_size,
                        std::string& error) {
  entries.clear();
  total_size = 0;
  const std::set<std::string> no_critical_maps;
  entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  SeenPaths seen(entries.capacity());
  FoldersToCheck folders;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, pos);
    IndexLine columns;
    if (line.empty() || !split_index_line(line, columns)) continue;

    if (!admit_path(columns.path, seen, folders, error)) return false;
    FileEntry entry;
    entry.path = std::string(columns.path);
    entry.size = parse_decimal_u64(columns.size);
    entry.sha256 = std::string(columns.sha256);
    entry.v = std::string(columns.v);
    entry.critical = is_set_mark(columns.mark) || is_critical_file(entry.path, no_critical_maps);
    entry.player_file = is_set_mark(columns.player_mark) || is_game_settings_path(entry.path);
    entry.full_path = join_client_path(client_dir, entry.path);
    total_size += entry.size;
    entries.push_back(std::move(entry));
  }
  return admit_tree(folders, seen, error);
}

void prefetch_file_lists(TransferSession* session, const std::vector<std::string>& mirrors,
                         const Json& release, bool with_manifest, ListTexts* lists) {
  const std::string index_url = read_string(release, "verify_zst_url");
  const std::uint64_t index_size = read_u64(release, "verify_raw_size");
  const bool has_index = !index_url.empty() && !read_string(release, "verify_sig").empty() &&
                         index_size >= 1 && index_size <= kMaxVerifyIndexBytes;
  if (has_index &&
      !prefetch_from_held(session, mirrors, release, kIndexList, lists)) {
    prefetch_compressed(session, mirrors, index_url, kIndexTimeoutMs, index_size);
  }
  // Without an index the manifest is the list to check against.
  if (!with_manifest && has_index) return;
  if (prefetch_from_held(session, mirrors, release, kManifestList, lists)) return;
  const std::string zst_url = read_string(release, "manifest_zst_url");
  const std::uint64_t raw_size = read_u64(release, "manifest_raw_size");
  if (!zst_url.empty() && raw_size >= 1 && raw_size <= kMaxManifestBytes) {
    prefetch_compressed(session, mirrors, zst_url, kCompressedManifestTimeoutMs, raw_size);
  } else {
    prefetch_signed_json(session, mirrors, read_string(release, "manifest_url", "manifest.json"),
                         read_string(release, "manifest_sig"));
  }
}

bool fetch_manifest(TransferSession* session, const std::vector<std::string>& mirrors,
                    const Json& release, Json& manifest, std::string& error, ListTexts* lists) {
  const std::string signature = read_string(release, "manifest_sig");
  const std::string zst_url = read_string(release, "manifest_zst_url");
  const std::uint64_t raw_size = read_u64(release, "manifest_raw_size");

  if (lists != nullptr) {
    std::string text;
    const HeldUse from_held =
        take_from_held(session, mirrors, release, kManifestList, *lists, text);
    // Signed bytes that are no JSON are refused by the whole forms too, with their messages.
    std::string refusal;
    if (from_held != HeldUse::none && parse_json(text, manifest, refusal)) {
      if (from_held == HeldUse::delta) lists->manifest.taken = std::move(text);
      return true;
    }
  }

  if (!zst_url.empty() && raw_size >= 1 && raw_size <= kMaxManifestBytes) {
    const TransferResult fetched =
        fetch_compressed(session, mirrors, zst_url, kCompressedManifestTimeoutMs, raw_size);
    std::string text;
    if (fetched.ok && !fetched.body.empty() &&
        zstd_decompress_exact(fetched.body, raw_size, text)) {
      // The compressed form has no detached signature of its own: without the release's
      // signature it is never trusted, and a bad one is final.
      if (signature.empty() || !verify_signature_hex(text.data(), text.size(), signature)) {
        error = std::string("SECURITY ERROR: Invalid Ed25519 signature on ") +
                kCompressedManifestName;
        return false;
      }
      if (parse_service_json(text, kCompressedManifestName, manifest, error)) {
        if (lists != nullptr) lists->manifest.taken = std::move(text);
        return true;
      }
    }
  }

  const std::string plain_url = read_string(release, "manifest_url", "manifest.json");
  return fetch_signed_json(session, mirrors, plain_url, signature, manifest, error,
                           lists != nullptr ? &lists->manifest.taken : nullptr);
}

bool load_file_list(TransferSession* session, const std::vector<std::string>& mirrors,
                    const Json& release, const std::string& client_dir,
                    std::vector<FileEntry>& entries, std::uint64_t& total_size, Json& manifest,
                    bool& manifest_loaded, std::string& error, ListTexts* lists) {
  entries.clear();
  total_size = 0;
  manifest_loaded = false;

  switch (load_from_index(session, mirrors, release, client_dir, entries, total_size, error,
                          lists)) {
    case IndexOutcome::used:
      return true;
    case IndexOutcome::failed:
      return false;
    case IndexOutcome::fall_back:
      break;
  }

  if (!fetch_manifest(session, mirrors, release, manifest, error, lists)) return false;
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    error = "Invalid manifest schema";
    return false;
  }
  manifest_loaded = true;
  return manifest_file_entries(manifest, client_dir, entries, total_size, error);
}

}  // namespace quor::patch
