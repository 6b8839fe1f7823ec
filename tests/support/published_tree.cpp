/*
 * Compares what a published release refers to with what lies on disk, and prepares trees and
 * clients for such tests. named_objects follows the release document to its manifest and on to the
 * chunks, while content_files walks the folders. Both yield paths relative to the tree, so their
 * sets can be compared directly.
 */
#include "support/published_tree.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>

#include "common/json.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace fs = std::filesystem;
namespace {

// "//chunks/a" becomes "chunks/a". For an empty or all-slash address the search gives npos, which
// min clamps to the size, so substr returns "" instead of throwing.
std::string relative_address(const std::string& address) {
  return address.substr(std::min(address.find_first_not_of('/'), address.size()));
}

}  // namespace

std::set<std::string> named_objects(const std::string& tree, const std::string& release_bytes) {
  const Json release = Json::parse(release_bytes);
  std::set<std::string> named;
  const std::string manifest = relative_address(release.value("manifest_url", "manifest.json"));
  named.insert(manifest);
  // A signature carried inside the release document replaces the separate file, so the .sig is
  // named only without one.
  if (release.value("manifest_sig", "").empty()) named.insert(manifest + ".sig");
  for (const char* member : {"manifest_zst_url", "verify_zst_url"}) {
    if (release.contains(member)) named.insert(relative_address(release.at(member)));
  }
  const std::string changelog = relative_address(release.value("changelog_url", "changelog.json"));
  named.insert(changelog);
  named.insert(changelog + ".sig");
  const Json listed = Json::parse(read_file(tree + "/" + manifest));
  for (const Json& file : listed.at("files")) {
    // Chunks shared between files collapse into one entry of the set.
    for (const Json& chunk : file.at("chunks")) named.insert(relative_address(chunk.at("url")));
  }
  return named;
}

std::set<std::string> content_files(const std::string& tree) {
  std::set<std::string> files;
  for (const char* folder : {"chunks", "docs"}) {
    // symlink_status does not follow links, so a linked folder is skipped just like a missing one.
    if (!fs::is_directory(fs::symlink_status(tree + "/" + folder))) continue;
    for (const auto& entry : fs::recursive_directory_iterator(tree + "/" + folder)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        files.insert(fs::relative(entry.path(), tree).string());
      }
    }
  }
  return files;
}

std::map<std::string, std::string> tree_files(const std::string& tree) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    const std::string rel = fs::relative(entry.path(), tree).string();
    // The lock file is left out, so its presence makes no difference when two snapshots are
    // compared.
    if (entry.is_symlink() || !entry.is_regular_file() || rel == ".quor_publish.lock") continue;
    files[rel] = read_file(entry.path().string());
  }
  return files;
}

// Shifts only regular files; folders and symlinks keep their times.
void age_files(const std::string& tree, std::int64_t hours) {
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(hours);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file() && !entry.is_symlink()) fs::last_write_time(entry.path(), then);
  }
}

patch::SyncResult install_fresh(const std::string& base_url, const std::string& work_dir,
                                std::string* client_dir) {
  // Numbers the folders client-1, client-2 and so on across the whole process, so calls sharing a
  // work_dir never reuse one, even from several threads.
  static std::atomic<int> count{0};
  const std::string folder = work_dir + "/client-" + std::to_string(++count);
  fs::create_directories(folder);
  // Set before the sync, so the caller knows the folder even if the sync throws.
  if (client_dir != nullptr) *client_dir = folder;
  return patch::sync_client(folder, "", base_url, false, false, {}, {}, nullptr);
}

}  // namespace quor::test
