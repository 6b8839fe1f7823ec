// The files below a held folder. Opening a folder costs Windows, and Wine above all, many times
// what looking at it by name costs (a check of 20,000 files in 2,000 folders would spend most of
// its time opening them), so the folders on the way are looked at by name, each once, and opened
// level by level, never through a link, only when a file of theirs is read.
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/folder_stack.h"
#include "platform/platform.h"

namespace quor::platform {

struct FolderTree::Folders {
  std::unordered_set<std::string> real;  // folders found real folders, no reparse point
  std::string last;                      // the folder of the last file looked at, found real
  std::string path;                      // the path looked at, kept to be written over
  FolderStack stack;                     // for reading
};

namespace {

// `root`'s path with `relative` after it, in `path`.
const std::string& below(const HeldFolder& root, std::string_view relative, std::string& path) {
  path.assign(root.path());
  path += '\\';
  path.append(relative.data(), relative.size());
  return path;
}

// True when every level of `folder` below `root` is a real folder, looked at by name; levels
// found so are remembered.
bool is_real_folder(const HeldFolder& root, std::unordered_set<std::string>& real,
                    std::string& path, std::string_view folder) {
  if (real.count(std::string(folder)) != 0) return true;
  for (std::size_t end = 0; end < folder.size();) {
    end = std::min(folder.find('/', end + 1), folder.size());
    const std::string level(folder.substr(0, end));
    if (real.count(level) != 0) continue;
    FileInfo info;
    // file_info() shows a reparse point as neither folder nor file (Wine too, for a Unix folder
    // link).
    if (!platform::file_info(below(root, level, path), info) || !info.is_directory) {
      return false;
    }
    real.insert(level);
  }
  return true;
}

}  // namespace

FolderTree::FolderTree(const HeldFolder& root) : root_(root), folders_(new Folders) {}

FolderTree::~FolderTree() = default;

bool FolderTree::file_info(const std::string& path, FileInfo& info) {
  if (!root_.is_open()) return false;
  const std::size_t slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  if (folder != folders_->last) {
    if (!is_real_folder(root_, folders_->real, folders_->path, folder)) return false;
    folders_->last.assign(folder.data(), folder.size());
  }
  return platform::file_info(below(root_, path, folders_->path), info);
}

ReadFailure FolderTree::open(const std::string& path, FileReader& reader) {
  reader.close();
  std::string_view folder;
  std::string name;
  split_tree_path(path, folder, name);
  const HeldFolder* held = hold_folder(root_, folders_->stack, folder);
  if (held == nullptr) return ReadFailure::missing;
  return reader.open(*held, name) ? ReadFailure::none : reader.failure();
}

}  // namespace quor::platform
