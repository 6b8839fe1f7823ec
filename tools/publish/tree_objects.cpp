#include "tree_objects.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/text.h"
#include "publish.h"
#include "release_history.h"

namespace quor::publish {
namespace {

constexpr std::size_t kDigestDigits = 64;
// kListDeltaFolder, inside kDocumentFolder.
constexpr const char* kListDeltaFolderName = "deltas";
constexpr std::int64_t kFiletimeTicksPerSecond = 10000000;
constexpr std::int64_t kFiletimeToUnixSeconds = 11644473600LL;

bool is_lower_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "<64 hex>.zst" in the folder named after its first two digits.
bool is_chunk_object_name(const std::string& folder, const std::string& name) {
  const std::string suffix = ".zst";
  if (name.size() != kDigestDigits + suffix.size() || !ends_with(name, suffix)) return false;
  const std::string digest = name.substr(0, kDigestDigits);
  return is_lower_hex(digest) && digest.compare(0, 2, folder) == 0;
}

bool is_chunk_folder_name(const std::string& name) { return name.size() == 2 && is_lower_hex(name); }

// "<64 hex>.zst": a list's delta, named by its content (document_deltas.h).
bool is_delta_name(const std::string& name) {
  const std::string suffix = ".zst";
  return name.size() == kDigestDigits + suffix.size() && ends_with(name, suffix) &&
         is_lower_hex(name.substr(0, kDigestDigits));
}

std::int64_t unix_time_of(const platform::FileInfo& info) {
  return static_cast<std::int64_t>(info.mtime) / kFiletimeTicksPerSecond - kFiletimeToUnixSeconds;
}

std::vector<std::string> sorted_names(const std::vector<platform::FolderEntry>& entries,
                                      platform::EntryKind kind) {
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : entries) {
    if (entry.kind == kind) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<platform::FolderEntry> listing(const platform::HeldFolder& folder) {
  std::vector<platform::FolderEntry> entries;
  if (!folder.list(entries)) throw PublishError("cannot list " + folder.path());
  return entries;
}

// The plain files of `folder` that `is_object` accepts, each visited as a TreeObject.
void visit_files(const platform::HeldFolder& folder, const std::string& tree_folder,
                 const std::function<bool(const std::string&)>& is_object,
                 const std::function<void(const TreeObject&)>& visit) {
  for (const std::string& name : sorted_names(listing(folder), platform::EntryKind::file)) {
    platform::FileInfo info;
    if (!is_object(name) || !folder.file_info(name, info) || !info.is_regular) continue;
    TreeObject object;
    object.path = tree_folder + "/" + name;
    object.name = name;
    object.folder = &folder;
    object.size = info.size;
    object.modified = unix_time_of(info);
    visit(object);
  }
}

// A folder of the tree, never reached through a link; false when there is no such real folder.
bool open_real_folder(const platform::HeldFolder& parent, const std::string& name,
                      platform::HeldFolder& folder) {
  platform::FolderEntry entry;
  if (!parent.entry(name, entry) || entry.kind != platform::EntryKind::folder) return false;
  return folder.open_inside(parent, name, false);
}

// "<folder>/<2 hex>/<64 hex>.zst": how chunk and delta objects are both named.
bool is_hashed_object_path(const char* top, const std::string& tree_path) {
  const std::string prefix = std::string(top) + "/";
  if (!starts_with(tree_path, prefix)) return false;
  const std::string rest = tree_path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string folder = rest.substr(0, slash);
  return is_chunk_folder_name(folder) && is_chunk_object_name(folder, rest.substr(slash + 1));
}

// The objects of `top`, a folder of two-digit folders named as is_hashed_object_path says.
void visit_hashed_objects(const platform::HeldFolder& root, const char* top,
                          const std::function<void(const TreeObject&)>& visit) {
  platform::HeldFolder objects;
  if (!open_real_folder(root, top, objects)) return;
  for (const std::string& name : sorted_names(listing(objects), platform::EntryKind::folder)) {
    platform::HeldFolder folder;
    if (!is_chunk_folder_name(name) || !open_real_folder(objects, name, folder)) continue;
    visit_files(folder, std::string(top) + "/" + name,
                [&](const std::string& file) { return is_chunk_object_name(name, file); }, visit);
  }
}

}  // namespace

bool is_chunk_object_path(const std::string& tree_path) {
  return is_hashed_object_path(kChunkFolder, tree_path);
}

bool is_delta_object_path(const std::string& tree_path) {
  return is_hashed_object_path(kDeltaFolder, tree_path);
}

bool is_document_object_path(const std::string& tree_path) {
  const std::string prefix = std::string(kDocumentFolder) + "/";
  const std::string deltas = std::string(kListDeltaFolder) + "/";
  if (starts_with(tree_path, deltas)) return is_delta_name(tree_path.substr(deltas.size()));
  return starts_with(tree_path, prefix) && is_document_name(tree_path.substr(prefix.size()));
}

bool is_content_object_path(const std::string& tree_path) {
  return is_chunk_object_path(tree_path) || is_delta_object_path(tree_path) ||
         is_document_object_path(tree_path);
}

const std::vector<std::string>& launcher_object_paths() {
  static const std::vector<std::string> paths{"launcher/linux-x64/Quor_Launcher",
                                              "launcher/Quor_Launcher.exe"};
  return paths;
}

void for_each_content_object(const std::string& tree,
                             const std::function<void(const TreeObject&)>& visit) {
  platform::HeldFolder root;
  if (!root.open(tree)) throw PublishError("cannot open the tree " + tree);
  platform::HeldFolder docs;
  if (open_real_folder(root, kDocumentFolder, docs)) {
    visit_files(docs, kDocumentFolder, is_document_name, visit);
    platform::HeldFolder deltas;
    if (open_real_folder(docs, kListDeltaFolderName, deltas)) {
      visit_files(deltas, kListDeltaFolder, is_delta_name, visit);
    }
  }
  visit_hashed_objects(root, kChunkFolder, visit);
  visit_hashed_objects(root, kDeltaFolder, visit);
}

bool last_write_time(const std::string& path, std::int64_t& unix_seconds) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unix_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return true;
}

std::string tree_path_of(const std::string& address) {
  if (starts_with(address, "http://") || starts_with(address, "https://")) return "";
  return address.substr(std::min(address.find_first_not_of('/'), address.size()));
}

}  // namespace quor::publish
