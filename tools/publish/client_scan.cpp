#include "client_scan.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "client_paths.h"
#include "common/windows_case.h"
#include "patch/install_state.h"
#include "publish.h"

namespace quor::publish {
namespace fs = std::filesystem;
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

void scan_folder(const fs::path& folder, const std::string& prefix,
                 std::vector<ClientFile>& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw PublishError("cannot list folder " + folder.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& full = it->path();
    const std::string rel = prefix + full.filename().string();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) throw PublishError("cannot examine " + full.string() + ": " + ec.message());
    if (fs::is_symlink(status)) {
      throw PublishError("symbolic links cannot be published (replace it by the file): " +
                         full.string());
    }
    if (fs::is_directory(status)) {
      if (!(prefix.empty() && is_launcher_state(rel, true))) scan_folder(full, rel + "/", files);
      continue;
    }
    if (!fs::is_regular_file(status)) throw PublishError("not a regular file: " + full.string());
    if (prefix.empty() && is_launcher_state(rel, false)) continue;
    const std::string reason = path_rejection_reason(rel);
    if (!reason.empty()) {
      throw PublishError("the launcher would refuse this client path (" + reason +
                         "): " + full.string());
    }
    const std::uintmax_t size = fs::file_size(full, ec);
    if (ec) throw PublishError("cannot examine " + full.string() + ": " + ec.message());
    files.push_back(ClientFile{rel, full.string(), size});
  }
  if (ec) throw PublishError("cannot list folder " + folder.string() + ": " + ec.message());
}

}  // namespace

std::vector<ClientFile> scan_client(const std::string& client_dir) {
  std::error_code ec;
  if (!fs::is_directory(client_dir, ec)) {
    throw PublishError("client folder not found: " + client_dir);
  }
  std::vector<ClientFile> files;
  scan_folder(fs::path(client_dir), "", files);
  // char_traits<char> compares as unsigned bytes, which is the order the manifest promises.
  std::sort(files.begin(), files.end(),
            [](const ClientFile& a, const ClientFile& b) { return a.rel < b.rel; });
  require_one_file_per_name(files);
  return files;
}

}  // namespace quor::publish
