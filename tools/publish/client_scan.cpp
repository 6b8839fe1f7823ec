#include "client_scan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client_paths.h"
#include "publish.h"

namespace quor::publish {
namespace fs = std::filesystem;
namespace {

// Written by the launcher into the client folder it manages; never part of a release.
bool is_launcher_state(const std::string& rel, bool is_directory) {
  return is_directory ? rel == ".quor_staging" : rel == ".quor_version";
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
  return files;
}

}  // namespace quor::publish
