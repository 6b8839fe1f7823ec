// The last step of a run that installed every listed file: what the release installed before
// listed and this one no longer does goes, so a file that moved or was dropped does not stay in
// the client folder for ever. Only files named in the record of installed files are candidates,
// and one goes only while it is still the very file that was installed (same size and digest): a
// file the player changed since is the player's now and stays. Everything is reached from the
// client folder held open, level by level, never through a link.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "patch/client_running.h"
#include "patch/installed_files.h"
#include "patch/path_rules.h"
#include "patch/sha256.h"
#include "patch/stages.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

enum class Retired { removed, not_ours, failed };

using ListedFolders = std::unordered_set<std::string, ClientFileKeyHash, ClientFileKeyEqual>;
// The listed paths by the one file they name wherever letter case is ignored.
using ListedAnyCase = std::unordered_set<std::string_view, ManifestPathKeyHash, ManifestPathKeyEqual>;

// The digest of an open file, read in blocks; "" when a read fails.
std::string digest_of(platform::HeldFile& file, std::uint64_t size) {
  constexpr std::size_t kBlock = 1 << 20;
  std::string block(kBlock, '\0');
  Sha256Stream stream;
  for (std::uint64_t at = 0; at < size;) {
    const long long got = file.read_at(at, block.data(), kBlock);
    if (got <= 0) return {};
    sha256_update(stream, block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  return sha256_finish_hex(stream);
}

bool is_as_installed(platform::HeldFile& held, const InstalledFile& file, const StampTable& stamps) {
  platform::FileInfo info;
  if (!held.info(info) || info.size != file.size) return false;
  const auto stamp = stamps.find(file.path);
  if (stamp != stamps.end() && stamp->second.size == info.size &&
      stamp->second.mtime == info.mtime && stamp->second.sha256 == file.sha256) {
    return true;
  }
  return digest_of(held, info.size) == file.sha256;
}

// The folder of one file after another, opened once for the files of a folder that come one
// after the other (as a record names them): a record of many files in few folders opens few.
class FolderOfFiles {
 public:
  explicit FolderOfFiles(const platform::HeldFolder& client) : client_(client) {}

  // The real folder `folder_path` ("/"-separated, "" for the client folder itself); nullptr when
  // it is gone, or a link or a file is in its place.
  const platform::HeldFolder* open(const std::string& folder_path) {
    if (folder_path.empty()) return &client_;
    if (!opened_ || folder_path != path_) {
      folder_.close();
      path_ = folder_path;
      opened_ = true;
      found_ = folder_.open_inside(client_, folder_path, false);
    }
    return found_ ? &folder_ : nullptr;
  }

 private:
  const platform::HeldFolder& client_;
  platform::HeldFolder folder_;
  std::string path_;
  bool opened_ = false;
  bool found_ = false;
};

// The identity of the listed file `path`, when it is a plain file.
bool identify_listed(const platform::HeldFolder& client, const std::string& path,
                     platform::FileIdentity& identity) {
  std::string folder_path, name;
  split_listed_path(path, folder_path, name);
  platform::HeldFolder folder;
  const platform::HeldFolder* parent = &client;
  if (!folder_path.empty()) {
    if (!folder.open_inside(client, folder_path, false)) return false;
    parent = &folder;
  }
  return !name.empty() && parent->identify_file(name, identity);
}

// True when `file` is a listed file under another name: a folder that ignores letter case where
// this system does not (a FAT or exFAT disk, a folder shared from Windows) opens "data/readme.txt"
// for "Data/Readme.txt", and removing the one would remove the other.
bool is_a_listed_file(const platform::HeldFolder& client, const InstalledFile& file,
                      const platform::FileIdentity& identity, const ListedAnyCase& listed) {
  const auto other_name = listed.find(file.path);
  if (other_name == listed.end()) return false;
  platform::FileIdentity listed_identity;
  return identify_listed(client, std::string(*other_name), listed_identity) &&
         listed_identity == identity;
}

Retired retire_file(const platform::HeldFolder& client, FolderOfFiles& folders,
                    const InstalledFile& file, const StampTable& stamps,
                    const ListedAnyCase& listed) {
  std::string folder_path, name;
  split_listed_path(file.path, folder_path, name);
  // Gone, or a link or a file in the way: nothing of ours is there any more.
  const platform::HeldFolder* parent = folders.open(folder_path);
  if (parent == nullptr) return Retired::not_ours;
  platform::FileIdentity identity;
  // Missing, a link, a folder or a file with a second name: never removed.
  if (name.empty() || !parent->identify_file(name, identity)) return Retired::not_ours;
  if (is_a_listed_file(client, file, identity, listed)) return Retired::not_ours;
  platform::HeldFile held;
  if (!held.open(*parent, name, identity)) return Retired::failed;
  if (!is_as_installed(held, file, stamps)) return Retired::not_ours;
  return held.remove() ? Retired::removed : Retired::failed;
}

// Every folder above the listed path `path` ("/"-separated, the nearest first), into `folders`;
// a folder already there has its own above it there too.
template <typename Set>
void add_folders_above(const std::string& path, Set& folders) {
  std::string folder, name;
  split_listed_path(path, folder, name);
  while (!folder.empty() && folders.insert(folder).second) {
    const std::size_t last = folder.rfind('/');
    folder.resize(last == std::string::npos ? 0 : last);
  }
}

// The folders of the files the record named go when nothing is left in them, the deepest first:
// those of the files removed now, and those of files already gone, which a run that ended half-way
// through removed before its folders. Never a folder the list has, nor one that holds anything.
void remove_emptied_folders(const platform::HeldFolder& client,
                            const std::vector<InstalledFile>& files,
                            const ListedFolders& listed_folders) {
  std::set<std::string> candidates;
  for (const InstalledFile& file : files) add_folders_above(file.path, candidates);
  std::vector<std::string> deepest_first;
  for (const std::string& folder : candidates) {
    if (listed_folders.count(folder) == 0) deepest_first.push_back(folder);
  }
  std::sort(deepest_first.begin(), deepest_first.end(), [](const auto& a, const auto& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& folder : deepest_first) {
    std::string parent_path, name;
    split_listed_path(folder, parent_path, name);
    platform::HeldFolder parent;
    if (parent_path.empty()) {
      client.remove_empty_folder(name);
    } else if (parent.open_inside(client, parent_path, false)) {
      parent.remove_empty_folder(name);
    }
  }
}

// A player's file is not recorded: once there it is the player's, and never removed or moved.
std::vector<InstalledFile> as_installed(const std::vector<FileEntry>& entries) {
  std::vector<InstalledFile> files;
  files.reserve(entries.size());
  for (const FileEntry& entry : entries) {
    if (!entry.player_file) files.push_back({entry.path, entry.size, entry.sha256});
  }
  return files;
}

// Every folder above a listed path, as this system names folders.
ListedFolders listed_folders(const std::vector<FileEntry>& entries) {
  ListedFolders folders;
  for (const FileEntry& entry : entries) add_folders_above(entry.path, folders);
  return folders;
}

// Removes what it can of `unlisted` (files the list `entries` does not name); returns the files
// that are still ours but could not go yet.
std::vector<InstalledFile> remove_unlisted(RunState& run,
                                           const std::vector<InstalledFile>& unlisted,
                                           const std::vector<FileEntry>& entries,
                                           const ListedFolders& folders_listed) {
  platform::HeldFolder client;
  if (!client.open(run.params.client_dir)) return unlisted;
  // A full check trusts no stamp; otherwise a stamp spares hashing a file about to go.
  const StampTable stamps =
      run.params.full_check ? StampTable{} : read_folder_stamps(run.params.client_dir);
  ListedAnyCase listed;
  listed.reserve(entries.size());
  for (const FileEntry& entry : entries) listed.insert(entry.path);
  std::vector<InstalledFile> pending;
  std::uint64_t removed = 0;
  {
    // Closed before the folders go: Windows removes a folder only once nothing holds it open.
    FolderOfFiles folders(client);
    for (const InstalledFile& file : unlisted) {
      switch (retire_file(client, folders, file, stamps, listed)) {
        case Retired::removed:
          ++removed;
          break;
        case Retired::failed:
          pending.push_back(file);
          break;
        case Retired::not_ours:
          break;
      }
    }
  }
  remove_emptied_folders(client, unlisted, folders_listed);
  client.sync();
  run.result.files_removed += removed;
  return pending;
}

// What names the list on the record's first line. Every run that finds the client intact asks,
// so a signature the release carries for the list's document stands for the list (the same
// document, the same signature); only a list without one is hashed (10 ms for 100,000 files).
std::string list_fingerprint(const Json& release, const VerifyOutcome& verified) {
  const char* member = verified.list_from_manifest ? "manifest_sig" : "verify_sig";
  const auto signature = release.is_object() ? release.find(member) : release.end();
  if (release.is_object() && signature != release.end() && signature->is_string() &&
      signature->get<std::string>().size() >= 128) {
    return std::string(verified.list_from_manifest ? "manifest:" : "index:") +
           signature->get<std::string>().substr(0, 128);
  }
  return installed_list_digest(verified.entries);
}

}  // namespace

const InstalledRecord& installed_record(const RunState& run, VerifyOutcome& verified) {
  if (!verified.installed) {
    InstalledRecord record;
    record.readable =
        read_unlisted_installed_files(run.params.client_dir, verified.entries, record.unlisted,
                                      &record.listed_sizes);
    // A record written before the game's settings were known to be the player's may name them.
    record.unlisted.erase(std::remove_if(record.unlisted.begin(), record.unlisted.end(),
                                         [](const InstalledFile& file) {
                                           return is_game_settings_path(file.path);
                                         }),
                          record.unlisted.end());
    verified.installed = std::move(record);
  }
  return *verified.installed;
}

void retire_unlisted_files(RunState& run, VerifyOutcome& verified) {
  const std::vector<FileEntry>& entries = verified.entries;
  const std::string& client_dir = run.params.client_dir;
  const std::string digest = list_fingerprint(run.release, verified);
  if (digest.empty() || read_installed_digest(client_dir) == digest) return;
  std::vector<InstalledFile> pending;
  // Without a readable record nothing is known to be ours, and nothing goes.
  const InstalledRecord& installed = installed_record(run, verified);
  if (installed.readable && !installed.unlisted.empty()) {
    // The game may be reading them: they go after it has ended, on a later run.
    pending = is_client_running(client_dir)
                  ? installed.unlisted
                  : remove_unlisted(run, installed.unlisted, entries, listed_folders(entries));
  }
  write_installed_files(client_dir, digest, as_installed(entries), pending);
}

void retire_files_in_the_way(RunState& run, VerifyOutcome& verified) {
  const InstalledRecord& installed = installed_record(run, verified);
  if (!installed.readable || installed.unlisted.empty()) return;
  const ListedFolders folders = listed_folders(verified.entries);
  std::vector<InstalledFile> in_the_way;
  for (const InstalledFile& file : installed.unlisted) {
    if (folders.count(file.path) != 0) in_the_way.push_back(file);
  }
  if (!in_the_way.empty()) remove_unlisted(run, in_the_way, verified.entries, folders);
}

}  // namespace quor::patch
