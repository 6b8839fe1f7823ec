#include "patch/held_documents.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/text.h"
#include "patch/sha256.h"
#include "patch/verify/file_list.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

const char* suffix_of(ListKind kind) {
  return kind == ListKind::manifest ? ".manifest.json" : ".verify_index.tsv";
}

std::uint64_t limit_of(ListKind kind) {
  return kind == ListKind::manifest ? kMaxManifestBytes : kMaxVerifyIndexBytes;
}

std::string held_folder() { return platform::data_dir() + "/" + kHeldListFolder; }

// A digest makes any path a short, safe file name; the canonical path makes every name of the
// folder (relative, through links) one name.
std::string folder_key(const std::string& client_dir) {
  const std::string canonical = platform::canonical_path(client_dir);
  return sha256_hex(canonical.data(), canonical.size());
}

// The folder's name for the list of `client_dir`.
std::string held_name(const std::string& client_dir, ListKind kind) {
  return folder_key(client_dir) + suffix_of(kind);
}

// The held lists' folder in the data folder, made when missing; never one reached through a link,
// so that a link planted in its place cannot send the lists, or their removal, elsewhere.
bool open_held_folder(platform::HeldFolder& folder, bool create) {
  platform::HeldFolder data;
  return data.open(platform::data_dir()) &&
         folder.open_inside(data, kHeldListFolder, create, /*private_last=*/true);
}

HeldText read_held(const std::string& client_dir, ListKind kind) {
  HeldText held;
  // A link, a FIFO or anything but a plain file of the folder itself is no list the launcher kept:
  // whatever it leads to, the whole list is fetched instead.
  const std::string relative = std::string(kHeldListFolder) + "/" + held_name(client_dir, kind);
  if (!platform::read_file_inside(platform::data_dir(), relative, held.text, limit_of(kind)) ||
      held.text.empty()) {
    return {};
  }
  held.sha256 = sha256_hex(held.text.data(), held.text.size());
  return held;
}

// Removes the lists of the client folders written longest ago beyond kHeldFolders; `own` (the
// folder just written) always stays. A name the launcher did not give is left alone.
void bound_held_folders(const platform::HeldFolder& folder, const std::string& own) {
  std::vector<platform::FolderEntry> entries;
  if (!folder.list(entries)) return;
  std::map<std::string, std::uint64_t> newest;  // folder key -> newest last-write time
  std::multimap<std::string, std::string> names;
  for (const platform::FolderEntry& entry : entries) {
    const std::size_t dot = entry.name.find('.');
    if (entry.kind != platform::EntryKind::file || dot == std::string::npos) continue;
    const std::string key = entry.name.substr(0, dot);
    if (!is_sha256_text(key)) continue;
    platform::FileInfo info;
    if (!folder.file_info(entry.name, info)) continue;
    newest[key] = std::max(newest[key], info.mtime);
    names.emplace(key, entry.name);
  }
  std::vector<std::pair<std::uint64_t, std::string>> by_age;
  for (const auto& [key, mtime] : newest) {
    if (key != own) by_age.emplace_back(mtime, key);
  }
  if (by_age.size() < kHeldFolders) return;
  std::sort(by_age.begin(), by_age.end(), std::greater<>());
  for (std::size_t i = kHeldFolders - 1; i < by_age.size(); ++i) {
    const auto range = names.equal_range(by_age[i].second);
    for (auto it = range.first; it != range.second; ++it) folder.remove(it->second);
  }
}

}  // namespace

RunList& run_list(ListTexts& lists, ListKind kind) {
  return kind == ListKind::manifest ? lists.manifest : lists.index;
}

HeldText& held_text(ListTexts& lists, ListKind kind) {
  RunList& list = run_list(lists, kind);
  if (!list.held) list.held = read_held(lists.client_dir, kind);
  return *list.held;
}

std::string held_list_path(const std::string& client_dir, ListKind kind) {
  return held_folder() + "/" + held_name(client_dir, kind);
}

void keep_taken_lists(const ListTexts& lists) {
  if (lists.manifest.taken.empty() && lists.index.taken.empty()) return;
  platform::HeldFolder folder;
  if (!open_held_folder(folder, /*create=*/true)) return;
  for (const ListKind kind : {ListKind::manifest, ListKind::verify_index}) {
    const std::string& taken =
        kind == ListKind::manifest ? lists.manifest.taken : lists.index.taken;
    // The player's alone, like everything in the data folder.
    if (!taken.empty()) {
      platform::write_file_atomically(held_list_path(lists.client_dir, kind), taken, 0600);
    }
  }
  bound_held_folders(folder, folder_key(lists.client_dir));
}

}  // namespace quor::patch
