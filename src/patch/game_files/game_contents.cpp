#include "patch/game_files/game_contents.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "common/text.h"
#include "patch/install_state.h"
#include "patch/installed_files.h"
#include "patch/path_rules.h"

namespace quor::patch {
namespace {

// Deeper than any game goes: a tree beyond it is left where it is, as a link is.
constexpr int kMaxDepth = 64;

using RecordedPaths = std::unordered_set<std::string, ClientFileKeyHash, ClientFileKeyEqual>;

std::size_t depth_of(const std::string& folder) {
  return folder.empty()
             ? 0
             : 1 + static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/'));
}

void add_with_parents(const std::string& folder, std::set<std::string>& folders) {
  std::string level = folder;
  while (!level.empty() && folders.insert(level).second) {
    const std::size_t slash = level.rfind('/');
    level.resize(slash == std::string::npos ? 0 : slash);
  }
}

// The launcher's files the record names that are there as plain files. One the list now calls
// the game's settings file was recorded by an older launcher: it is the player's.
void add_recorded_files(const platform::HeldFolder& top, const std::vector<InstalledFile>& record,
                        GameContents& contents, RecordedPaths& recorded) {
  HeldSubfolders folders(top);
  for (const InstalledFile& file : record) {
    if (is_game_settings_path(file.path)) continue;
    GameFile entry;
    split_listed_path(file.path, entry.folder, entry.name);
    const platform::HeldFolder* parent = folders.open(entry.folder);
    platform::FolderEntry found;
    if (entry.name.empty() || parent == nullptr || !parent->entry(entry.name, found)) continue;
    if (found.kind != platform::EntryKind::file) {
      if (found.kind == platform::EntryKind::other) contents.links.push_back(file.path);
      continue;
    }
    recorded.insert(file.path);
    entry.path = joined_path(entry.folder, entry.name);
    entry.size = found.size;
    entry.sha256 = file.sha256;
    entry.owner = GameFileOwner::game;
    contents.files.push_back(std::move(entry));
  }
}

// Every file and real folder below `dir` that the record does not name: the player's. The
// launcher's own entries at the top (staging folder, lock, marker, record) are not among them.
void add_player_files(const platform::HeldFolder& dir, const std::string& folder, int depth,
                      const RecordedPaths& recorded, GameContents& contents,
                      std::set<std::string>& folders) {
  std::vector<platform::FolderEntry> entries;
  if (!dir.list(entries)) return;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const platform::FolderEntry& entry : entries) {
    const std::string path = joined_path(folder, entry.name);
    if (folder.empty() && is_reserved_client_path(entry.name)) continue;
    if (entry.kind == platform::EntryKind::folder && depth < kMaxDepth) {
      platform::HeldFolder below;
      if (!below.open_inside(dir, entry.name, false)) {
        contents.links.push_back(path);  // swapped for a link since it was listed
        continue;
      }
      folders.insert(path);
      add_player_files(below, path, depth + 1, recorded, contents, folders);
    } else if (entry.kind == platform::EntryKind::file) {
      if (recorded.count(path) != 0) continue;
      contents.files.push_back({folder, entry.name, path, entry.size, "", GameFileOwner::player});
    } else {
      contents.links.push_back(path);
    }
  }
}

// Only the game's settings file, wherever the player's other files cannot be told apart.
void add_settings_file(const platform::HeldFolder& top, GameContents& contents) {
  std::vector<platform::FolderEntry> entries;
  if (!top.list(entries)) return;
  for (const platform::FolderEntry& entry : entries) {
    if (!is_game_settings_path(entry.name)) continue;
    if (entry.kind == platform::EntryKind::file) {
      contents.files.push_back({"", entry.name, entry.name, entry.size, "", GameFileOwner::player});
    } else if (entry.kind == platform::EntryKind::other) {
      contents.links.push_back(entry.name);
    }
  }
}

// The marker and then the record: the record goes last, so that whatever stops a move or an
// uninstall half-way leaves a folder whose record still names what is there.
void add_launcher_files(const platform::HeldFolder& top, GameContents& contents) {
  for (const char* name : {kVersionMarkerName, kInstalledFilesName}) {
    platform::FolderEntry entry;
    if (top.entry(name, entry) && entry.kind == platform::EntryKind::file) {
      contents.files.push_back({"", name, name, entry.size, "", GameFileOwner::launcher});
    }
  }
}

}  // namespace

std::string joined_path(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

const platform::HeldFolder* HeldSubfolders::open(const std::string& path, bool create,
                                                 std::uint32_t* error_code) {
  if (path.empty()) return &top_;
  if (!opened_ || path != path_ || (create && !found_)) {
    folder_.close();
    path_ = path;
    opened_ = true;
    found_ = folder_.open_inside(top_, path, create, false, error_code);
  }
  return found_ ? &folder_ : nullptr;
}

void HeldSubfolders::close() {
  folder_.close();
  opened_ = false;
  found_ = false;
}

bool list_game_contents(const platform::HeldFolder& folder, const std::string& folder_path,
                        const GameFilesScope& scope, GameContents& contents, std::string& error) {
  contents = GameContents{};
  std::vector<InstalledFile> record;
  if (!read_installed_files(folder, record)) {
    error = "The launcher has no record of the game files it installed in " + folder_path +
            ", so it cannot tell them from other files there.";
    return false;
  }
  RecordedPaths recorded;
  add_recorded_files(folder, record, contents, recorded);
  std::set<std::string> folders;
  if (scope.settings_file_only) {
    add_settings_file(folder, contents);
  } else {
    add_player_files(folder, "", 1, recorded, contents, folders);
  }
  add_launcher_files(folder, contents);
  // A link at a recorded path is met twice: as the record's and by the walk.
  std::sort(contents.links.begin(), contents.links.end());
  contents.links.erase(std::unique(contents.links.begin(), contents.links.end()),
                       contents.links.end());
  for (const GameFile& file : contents.files) add_with_parents(file.folder, folders);
  contents.folders.assign(folders.begin(), folders.end());
  std::stable_sort(contents.folders.begin(), contents.folders.end(),
                   [](const auto& a, const auto& b) { return depth_of(a) < depth_of(b); });
  return true;
}

void remove_empty_folders(const platform::HeldFolder& top, std::vector<std::string> folders) {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return depth_of(a) > depth_of(b); });
  for (const std::string& folder : folders) {
    const std::size_t slash = folder.rfind('/');
    const std::string parent_path = slash == std::string::npos ? "" : folder.substr(0, slash);
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (parent_path.empty()) {
      top.remove_empty_folder(name);
      continue;
    }
    platform::HeldFolder parent;
    if (parent.open_inside(top, parent_path, false)) parent.remove_empty_folder(name);
  }
}

bool remove_folder_if_empty(const std::string& folder) {
  platform::HeldFolder held;
  if (held.open(folder)) held.remove(kLockFileName);
  held.close();
  // Windows takes either separator; a Linux name may hold a backslash.
  const std::string separators = kNativePathSeparator == '/' ? "/" : "/\\";
  const std::size_t cut = folder.find_last_of(separators);
  if (cut == std::string::npos || cut + 1 == folder.size()) return false;
  platform::HeldFolder above;
  return above.open(cut == 0 ? folder.substr(0, 1) : folder.substr(0, cut)) &&
         above.remove_empty_folder(folder.substr(cut + 1));
}

}  // namespace quor::patch
