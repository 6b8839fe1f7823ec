#include "client_scan.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "client_paths.h"
#include "common/windows_case.h"
#include "patch/install_state.h"
#include "publish.h"

namespace quor::publish {
namespace {

// Written by the launcher into the client folder it manages (a temporary file is left by a
// launcher killed while it replaced the marker or the record of installed files; the lock file
// stays while a launcher works on the folder); never part of a release.
bool is_launcher_state(const std::string& rel, bool is_directory) {
  if (is_directory) return rel == patch::kStagingFolderName;
  for (const std::string name : {patch::kVersionMarkerName, patch::kInstalledFilesName}) {
    if (rel == name || rel == name + ".tmp") return true;
  }
  return rel == patch::kLockFileName;
}

// The launcher refuses a list in which two paths name one file, or one lies inside another listed
// file, where letter case does not count the way Windows counts it (the Windows edition, and Wine
// as the game sees the folder; "Ä" and "ä" too, not only ASCII letters): a folder on a file system
// that tells "Maps" from "maps" can hold both. Every launcher refuses such a list, whatever
// --windows-names says.
void require_one_file_per_name(const std::vector<ClientFile>& files) {
  std::unordered_set<std::string_view, WindowsFileHash, SameWindowsFile> names;
  for (const ClientFile& file : files) {
    const auto [seen, inserted] = names.insert(file.rel);
    if (!inserted) {
      throw PublishError("the launcher would refuse this client path (names the same file as " +
                         std::string(*seen) + " in another letter case): " + file.full);
    }
  }
  for (const ClientFile& file : files) {
    const std::string_view name = file.rel;
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
         slash = name.find('/', slash + 1)) {
      if (names.count(name.substr(0, slash)) != 0) {
        throw PublishError("the launcher would refuse this client path (inside a file of the "
                           "same name in another letter case): " + file.full);
      }
    }
  }
}

void scan_folder(const platform::HeldFolder& folder, const std::string& prefix,
                 std::vector<ClientFile>& files) {
  std::vector<platform::FolderEntry> entries;
  if (!folder.list(entries)) throw PublishError("cannot list folder " + folder.path());
  for (const platform::FolderEntry& entry : entries) {
    const std::string rel = prefix + entry.name;
    const std::string full = folder.path() + "/" + entry.name;
    if (entry.kind == platform::EntryKind::other) throw PublishError(refusal_of_entry(full));
    if (entry.kind == platform::EntryKind::folder) {
      if (prefix.empty() && is_launcher_state(rel, true)) continue;
      // Relative to the folder just listed, never through a link: a folder swapped for a link
      // since the listing is refused here, not listed where it leads.
      platform::HeldFolder inner;
      std::uint32_t error = 0;
      if (!inner.open_inside(folder, entry.name, false, false, &error)) {
        throw PublishError(refusal_of_folder(full, error));
      }
      scan_folder(inner, rel + "/", files);
      continue;
    }
    if (prefix.empty() && is_launcher_state(rel, false)) continue;
    const std::string reason = path_rejection_reason(rel);
    if (!reason.empty()) {
      throw PublishError("the launcher would refuse this client path (" + reason +
                         "): " + full);
    }
    files.push_back(ClientFile{rel, full});
  }
}

}  // namespace

std::string refusal_of_entry(const std::string& full) {
  if (platform::is_symbolic_link(full)) {
    return "symbolic links cannot be published (replace it by the file): " + full;
  }
  return "not a regular file: " + full;
}

std::string refusal_of_folder(const std::string& full, std::uint32_t error) {
  const std::error_code code(static_cast<int>(error), std::generic_category());
  // Opened without following a link: a link answers "not a folder" or "too many links".
  if (code == std::errc::not_a_directory || code == std::errc::too_many_symbolic_link_levels) {
    return refusal_of_entry(full);
  }
  return "cannot open folder " + full + ": " + code.message();
}

std::vector<ClientFile> scan_client(const platform::HeldFolder& client) {
  std::vector<ClientFile> files;
  scan_folder(client, "", files);
  // char_traits<char> compares as unsigned bytes, which is the order the manifest promises.
  std::sort(files.begin(), files.end(),
            [](const ClientFile& a, const ClientFile& b) { return a.rel < b.rel; });
  require_one_file_per_name(files);
  return files;
}

}  // namespace quor::publish
